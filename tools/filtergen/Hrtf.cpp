// Binaural pair rendered from the MIT KEMAR measurements (Gardner and Martin, MIT Media
// Lab, 1994), read with libmysofa. Per bin of the design grid: a direction-domain
// least-squares fit of the capsule weights to the measured HRTFs (regularised), complex
// below 2 kHz and magnitude-only above (phase taken from the previous bin's fit).
#include "tools/filtergen/Generator.h"

#include <mysofa.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace dorvik::filtergen
{

using namespace dorvik::array;

namespace
{

struct Measurements
{
    std::vector<Vec3> dirs;                // world frame (SOFA: x front, y left, z up)
    std::vector<std::vector<float>> ir[2]; // [ear][direction] impulse responses
    double rate = 44100;
    double bulkDelay = 0; // seconds removed from every response
    double gain = 1;
};

Measurements load(const std::string& path)
{
    int err = 0;
    std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)> h(mysofa_load(path.c_str(), &err), mysofa_free);
    if (!h || err != MYSOFA_OK)
        throw std::runtime_error("cannot read HRTF file " + path);
    mysofa_tocartesian(h.get());
    Measurements m;
    m.rate = h->DataSamplingRate.values[0];
    const unsigned M = h->M, R = h->R, N = h->N;
    if (R != 2)
        throw std::runtime_error("HRTF file without two receivers: " + path);
    // Receiver with positive y is the left ear.
    const int left = h->ReceiverPosition.elements >= 6 && h->ReceiverPosition.values[1] < 0 ? 1 : 0;
    for (unsigned i = 0; i < M; ++i)
    {
        const float* p = h->SourcePosition.values + 3 * i;
        const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
        m.dirs.push_back({p[0] / r, p[1] / r, p[2] / r});
        for (int e = 0; e < 2; ++e)
        {
            const int rcv = e == 0 ? left : 1 - left;
            const float* ir = h->DataIR.values + (static_cast<size_t>(i) * R + rcv) * N;
            m.ir[e].emplace_back(ir, ir + N);
        }
    }
    // Bulk delay: earliest onset (10 % of the peak) over all responses, then a quarter
    // millisecond back to the head centre.
    double onset = 1e9;
    for (int e = 0; e < 2; ++e)
        for (const auto& ir : m.ir[e])
        {
            float peak = 0;
            for (float v : ir)
                peak = std::max(peak, std::abs(v));
            for (size_t t = 0; t < ir.size(); ++t)
                if (std::abs(ir[t]) >= 0.1f * peak)
                {
                    onset = std::min(onset, double(t));
                    break;
                }
        }
    m.bulkDelay = onset / m.rate + 0.00025;
    return m;
}

cplx hrtfAt(const std::vector<float>& ir, double f, double rate, double delay)
{
    cplx s(0, 0), e(1, 0);
    const cplx step = std::polar(1.0, -2.0 * M_PI * f / rate);
    for (size_t t = 0; t < ir.size(); ++t)
    {
        s += static_cast<double>(ir[t]) * e;
        e *= step;
    }
    return s * std::polar(1.0, 2.0 * M_PI * f * delay);
}

} // namespace

std::vector<std::vector<std::vector<cplx>>> designBinaural(const std::vector<Beam>& beams, Orientation o,
                                                           const std::string& sofaPath)
{
    const Measurements m = load(sofaPath);
    const Mat3 R = orientationRotation(o);
    const int Q = static_cast<int>(m.dirs.size());
    const int bins = kDesignFft / 2 + 1;
    const int nb = static_cast<int>(beams.size());
    std::vector<std::vector<std::vector<cplx>>> out(nb);
    // Level: diffuse average of both ears at 200 to 500 Hz set to 0 dB.
    double lev = 0;
    int cnt = 0;
    for (int e = 0; e < 2; ++e)
        for (int q = 0; q < Q; ++q)
            for (double f : {200.0, 300.0, 400.0, 500.0})
            {
                lev += std::norm(hrtfAt(m.ir[e][q], f, m.rate, 0));
                ++cnt;
            }
    const double gain = 1.0 / std::sqrt(lev / cnt);

    std::vector<Vec3> body(Q);
    for (int q = 0; q < Q; ++q)
        body[q] = rotate(R, m.dirs[q]);
    for (int b = 0; b < nb; ++b)
        if (beams[b].method == Method::binaural)
            out[b].assign(kCapsules, std::vector<cplx>(bins));

    std::vector<Eigen::VectorXcd> prevY(nb);
    Eigen::MatrixXcd A(Q, kCapsules);
    for (int k = 0; k < bins; ++k)
    {
        const double f = k == 0 ? 1.0 : kDesignRate * k / kDesignFft;
        for (int q = 0; q < Q; ++q)
        {
            auto r = capsuleResponses(body[q], f);
            for (int c = 0; c < kCapsules; ++c)
                A(q, c) = r[c];
        }
        Eigen::MatrixXcd AhA = A.adjoint() * A;
        const double scale = AhA.trace().real() / kCapsules;
        AhA += 1e-3 * scale * Eigen::MatrixXcd::Identity(kCapsules, kCapsules);
        Eigen::LLT<Eigen::MatrixXcd> llt(AhA);
        for (int b = 0; b < nb; ++b)
        {
            if (beams[b].method != Method::binaural)
                continue;
            Eigen::VectorXcd T(Q);
            for (int q = 0; q < Q; ++q)
            {
                const double hf = std::min(f, 0.45 * m.rate);
                T(q) = gain * hrtfAt(m.ir[beams[b].ear][q], hf, m.rate, m.bulkDelay);
                if (f >= 2000 && prevY[b].size() == Q)
                {
                    const cplx y = prevY[b](q);
                    T(q) = std::abs(y) > 0 ? std::abs(T(q)) * y / std::abs(y) : cplx(std::abs(T(q)), 0);
                }
            }
            Eigen::VectorXcd w = llt.solve(A.adjoint() * T);
            prevY[b] = A * w;
            for (int c = 0; c < kCapsules; ++c)
                out[b][c][k] = w(c);
        }
    }
    return out;
}

} // namespace dorvik::filtergen
