/*
 * Turns cutoff frequencies into recursive filters and runs them on float samples. Designs are
 * lists of poles and zeros in the z plane plus a gain; they are joined by concatenating roots,
 * then written out as one polynomial pair or as second-order sections of six numbers each. A
 * cascade is built from such a list and feeds each section's output to the next, with the delay
 * state kept in double. The bank copies coefficients and state of cascades with equal section
 * counts into lane-major arrays, runs them as vector groups, and copies the state back after each
 * run. Settling presets the state to the steady response to a constant input, and so has to come
 * before the samples it applies to.
 */
#include "engine/dsp/FilterDesign.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "fft/FFT.h"

namespace dorvik
{

namespace
{

// Marks an absent root where a pair has one member or none. polyFromRoots skips it, so a pair of
// two marks becomes the constant polynomial 1.
const double nan = std::numeric_limits<double>::quiet_NaN();

// NaN compares unequal even to itself, so the mark has to be found with isnan and not with ==.
bool isAbsent(cdouble r)
{
    return std::isnan(r.real()) || std::isnan(r.imag());
}

// Orders by real part, then by imaginary part, with exact comparisons. Equal roots end up side by
// side, and a conjugate pair has its negative imaginary part first.
bool ordersBefore(cdouble x, cdouble y)
{
    if (x.real() != y.real())
        return x.real() < y.real();
    return x.imag() < y.imag();
}

// Cancels exactly equal pole-zero pairs by a merge walk over both lists.
void cancelPairs(const std::vector<cdouble>& p, const std::vector<cdouble>& z, std::vector<cdouble>& poles,
                 std::vector<cdouble>& zeros)
{
    size_t i = 0, j = 0;
    while (i < p.size() && j < z.size())
    {
        // Each match uses up one root from either list, so multiplicity counts: poles {0.5, 1}
        // against zeros {1, 1} leave pole 0.5 and one zero at 1.
        if (p[i] == z[j])
        {
            ++i;
            ++j;
        }
        else if (ordersBefore(p[i], z[j]))
        {
            poles.push_back(p[i++]);
        }
        else
        {
            zeros.push_back(z[j++]);
        }
    }
    while (i < p.size())
        poles.push_back(p[i++]);
    while (j < z.size())
        zeros.push_back(z[j++]);
}

// One root of each conjugate pair (complex roots with a non-negative
// imaginary part, real roots, and complex roots whose partner is missing).
std::vector<cdouble> keepOnePerPair(const std::vector<cdouble>& roots)
{
    std::vector<cdouble> kept;
    std::vector<bool> used(roots.size(), false);
    for (size_t i = 0; i < roots.size(); ++i)
    {
        if (used[i])
            continue;
        cdouble r = roots[i];
        used[i] = true;
        // Real roots skip the partner search, so a double real root is kept twice.
        if (r.imag() != 0)
        {
            // Takes a single unused partner and stops, so a conjugate pair that occurs twice
            // yields two kept roots. The match is exact: a partner differing in the last bit
            // counts as missing.
            for (size_t j = i + 1; j < roots.size(); ++j)
                if (!used[j] && roots[j] == std::conj(r))
                {
                    used[j] = true;
                    break;
                }
            r = cdouble(r.real(), std::abs(r.imag()));
        }
        kept.push_back(r);
    }
    return kept;
}

// Expands kept roots into conjugate pairs; real roots are paired in order.
std::vector<cdouble> expandPairs(const std::vector<cdouble>& kept)
{
    std::vector<cdouble> out;
    // A real root waits here for the next real one while complex pairs pass it, so that both
    // members of a pair stay adjacent at indices 2k and 2k + 1.
    bool pending = false;
    cdouble pendingRoot;
    for (cdouble r : kept)
    {
        if (r.imag() != 0)
        {
            out.push_back(cdouble(r.real(), std::abs(r.imag())));
            out.push_back(cdouble(r.real(), -std::abs(r.imag())));
        }
        else if (pending)
        {
            out.push_back(pendingRoot);
            out.push_back(r);
            pending = false;
        }
        else
        {
            pendingRoot = r;
            pending = true;
        }
    }
    // An odd number of real roots leaves one over. It goes last, where it cannot shift the pairs
    // before it, and makes the length odd.
    if (pending)
        out.push_back(pendingRoot);
    return out;
}

} // namespace

// Expands the product of (x - r) into coefficients, highest power first. Roots 0.5 and 0.25 give
// {1}, {1, -0.5}, then {1, -0.75, 0.125}. No roots give {1}, so the leading coefficient is 1.
std::vector<double> polyFromRoots(const std::vector<cdouble>& roots)
{
    std::vector<cdouble> c{1.0};
    for (cdouble r : roots)
    {
        if (isAbsent(r))
            continue;
        c.push_back(0.0);
        // Runs from the back because c[i] needs the value of c[i - 1] from before this root was
        // multiplied in.
        for (size_t i = c.size() - 1; i > 0; --i)
            c[i] -= r * c[i - 1];
    }
    // Dropping the imaginary parts loses nothing but rounding, provided that complex roots come
    // with their conjugates.
    std::vector<double> out(c.size());
    for (size_t i = 0; i < c.size(); ++i)
        out[i] = c[i].real();
    return out;
}

// Convolves the coefficient lists: {1, 2} times {1, 3} gives {1, 5, 6}. An empty factor returns
// early, since the length a + b - 1 would wrap around when both are empty.
std::vector<cdouble> polyMultiply(const std::vector<cdouble>& a, const std::vector<cdouble>& b)
{
    if (a.empty() || b.empty())
        return {};
    std::vector<cdouble> out(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j)
            out[i + j] += a[i] * b[j];
    return out;
}

// Horner's scheme with the highest power first: {1, -3, 2} at 3 goes 1, 0, 2. An empty list gives
// 0.
double polyval(const std::vector<double>& c, double x)
{
    double y = 0;
    for (double v : c)
        y = y * x + v;
    return y;
}

// Divides by scaling with the ratio of the denominator's smaller part to its larger one, which
// avoids squaring either and overflowing early. For (1 + 2i) / (3 + 4i), r = 0.75 and t = 6.25,
// giving 0.44 + 0.08i.
cdouble complexDivide(cdouble num, cdouble den)
{
    double a = num.real(), b = num.imag(), c = den.real(), d = den.imag();
    // A zero denominator yields infinity or NaN separately in each part. It must be caught before
    // the ratio below, which would be 0 / 0.
    if (c == 0 && d == 0)
        return cdouble(a / c, b / d);
    if (!std::isfinite(c) || !std::isfinite(d))
        return cdouble(nan, nan);
    if (std::abs(c) >= std::abs(d))
    {
        double r = d / c, t = c + d * r;
        if (t == 0 || !std::isfinite(t))
            return cdouble(nan, nan);
        return cdouble((a + b * r) / t, (b - a * r) / t);
    }
    double r = c / d, t = c * r + d;
    if (t == 0 || !std::isfinite(t))
        return cdouble(nan, nan);
    return cdouble((a * r + b) / t, (b * r - a) / t);
}

// Places n poles on the left half of a circle of radius wc in the s plane and maps them by exp(s),
// so wc is in radians per sample. The n zeros lie at z = 1 for a highpass and at z = -1 for a
// lowpass. For n <= 0 the filter stays as default-constructed.
ZpkFilter ZpkFilter::butterworth(double wc, int n, bool highpass)
{
    ZpkFilter f;
    if (n <= 0)
        return f;
    f.zeros.assign(size_t(n), cdouble(highpass ? 1.0 : -1.0, 0.0));
    std::vector<cdouble> s;
    if (n % 2)
    {
        // An odd order has one real pole, and its pairs lie at multiples of pi / n: n = 3 gives
        // -wc and a pair at 60 degrees from the negative real axis.
        s.push_back(-wc);
        for (int i = 0; i < n / 2; ++i)
        {
            double th = (i + 1) * M_PI / n;
            s.push_back(cdouble(-wc * std::cos(th), wc * std::sin(th)));
            s.push_back(cdouble(-wc * std::cos(th), -wc * std::sin(th)));
        }
    }
    else
    {
        for (int i = 0; i < n / 2; ++i)
        {
            // An even order has no real pole, so the angles shift by half a step: n = 2 gives one
            // pair at 45 degrees.
            double th = (i + 0.5) * M_PI / n;
            s.push_back(cdouble(-wc * std::cos(th), wc * std::sin(th)));
            s.push_back(cdouble(-wc * std::cos(th), -wc * std::sin(th)));
        }
    }
    for (cdouble r : s)
        f.poles.push_back(std::exp(r));
    // Measures the level where the filter passes fully, at half the sample rate (z = -1) for a
    // highpass and at DC (z = 1) for a lowpass. The opposite point holds the zeros and would
    // divide by 0.
    f.gain = 1.0 / std::abs(f.evaluate(cdouble(highpass ? -1.0 : 1.0, 0.0)));
    return f;
}

// Puts both filters in series. Common roots stay in the lists until conversion. The argument must
// be another object, because a vector cannot insert a range of itself.
void ZpkFilter::multiply(const ZpkFilter& other)
{
    poles.insert(poles.end(), other.poles.begin(), other.poles.end());
    zeros.insert(zeros.end(), other.zeros.begin(), other.zeros.end());
    gain *= other.gain;
}

// Maps s-plane roots in radians per sample to z by exp(s), leaving the gain as it is; the caller
// has to restore the level afterwards.
void ZpkFilter::addAnalogRoots(const std::vector<cdouble>& sPoles, const std::vector<cdouble>& sZeros)
{
    for (cdouble r : sPoles)
        poles.push_back(std::exp(r));
    for (cdouble r : sZeros)
        zeros.push_back(std::exp(r));
}

void ZpkFilter::addRoots(const std::vector<cdouble>& zPoles, const std::vector<cdouble>& zZeros)
{
    poles.insert(poles.end(), zPoles.begin(), zPoles.end());
    zeros.insert(zeros.end(), zZeros.begin(), zZeros.end());
}

// Forms the response directly from the root products, which avoids the rounding of expanded
// polynomials. On a pole the denominator is 0 and complexDivide decides the result.
cdouble ZpkFilter::evaluate(cdouble z) const
{
    cdouble num = 1.0, den = 1.0;
    for (cdouble r : zeros)
        num *= z - r;
    for (cdouble r : poles)
        den *= z - r;
    return complexDivide(num, den) * gain;
}

// Pairs poles with nearby zeros and emits b0 b1 b2 a0 a1 a2 per section, the layout that
// IirCascade::build reads.
std::vector<double> ZpkFilter::toSections() const
{
    std::vector<cdouble> p, z;
    cancelPairs(poles, zeros, p, z);

    std::vector<cdouble> keptPoles = keepOnePerPair(p);
    // Kept poles closest to the unit circle come first, so the most resonant ones choose their
    // zeros before the others.
    std::stable_sort(keptPoles.begin(), keptPoles.end(),
                     [](cdouble x, cdouble y) { return std::abs(std::abs(x) - 1.0) < std::abs(std::abs(y) - 1.0); });
    std::vector<cdouble> pl = expandPairs(keptPoles);
    std::vector<cdouble> zl = expandPairs(keepOnePerPair(z));
    // Fills the last pole pair, so that reading pl[2 * n + 1] below stays in range.
    if (pl.size() % 2)
        pl.push_back(cdouble(nan, nan));

    // Rounds up, so that a lone last zero still counts as a pair: 3 zeros make 2 pairs, the second
    // completed with an absent root.
    size_t zeroPairs = (zl.size() + 1) / 2;
    std::vector<bool> used(zeroPairs, false);
    std::vector<cdouble> matched;
    for (size_t k = 0; k < pl.size(); k += 2)
    {
        size_t best = zeroPairs;
        double bestDist = std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < zeroPairs; ++j)
        {
            if (used[j])
                continue;
            double dist = std::abs(zl[2 * j] - pl[k]);
            // The first test accepts an unused pair whatever its distance, even NaN, so a pole
            // pair goes without zeros only when none are left.
            if (best == zeroPairs || dist < bestDist)
            {
                best = j;
                bestDist = dist;
            }
        }
        // More pole pairs than zero pairs: two absent roots give this section the numerator {1},
        // padded to {1, 0, 0} later.
        if (best == zeroPairs)
        {
            matched.push_back(cdouble(nan, nan));
            matched.push_back(cdouble(nan, nan));
            continue;
        }
        used[best] = true;
        matched.push_back(zl[2 * best]);
        matched.push_back(2 * best + 1 < zl.size() ? zl[2 * best + 1] : cdouble(nan, nan));
    }
    // Zero pairs that no pole took get sections of their own with the denominator {1}. Both lists
    // grow together and stay equal in length.
    for (size_t j = 0; j < zeroPairs; ++j)
    {
        if (used[j])
            continue;
        matched.push_back(zl[2 * j]);
        matched.push_back(2 * j + 1 < zl.size() ? zl[2 * j + 1] : cdouble(nan, nan));
        pl.push_back(cdouble(nan, nan));
        pl.push_back(cdouble(nan, nan));
    }

    std::vector<double> out;
    size_t pairs = pl.size() / 2;
    // Counts down, so the sections of leftover zeros run first and the pole pair that chose its
    // zeros first runs last.
    for (size_t n = pairs; n-- > 0;)
    {
        std::vector<double> b = polyFromRoots({matched[2 * n], matched[2 * n + 1]});
        std::vector<double> a = polyFromRoots({pl[2 * n], pl[2 * n + 1]});
        double a0 = a[0];
        for (double& v : b)
            v /= a0;
        for (double& v : a)
            v /= a0;
        // The whole gain goes into the section emitted last; applying it in each one would raise
        // it to the power of the section count.
        if (n == 0)
            for (double& v : b)
                v *= gain;
        // Shorter polynomials get trailing zeros, so a single real pole r is stored as {1, -r, 0}
        // and fits the fixed size of six numbers.
        b.resize(3, 0.0);
        a.resize(3, 0.0);
        out.insert(out.end(), b.begin(), b.end());
        out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}

void ZpkFilter::toPolynomials(std::vector<double>& a, std::vector<double>& b) const
{
    // Works on sorted copies, as the merge walk in cancelPairs is sure to meet equal roots only if
    // both lists ascend in the same order.
    std::vector<cdouble> ps = poles, zs = zeros;
    std::sort(ps.begin(), ps.end(), ordersBefore);
    std::sort(zs.begin(), zs.end(), ordersBefore);
    std::vector<cdouble> p, z;
    cancelPairs(ps, zs, p, z);
    a = polyFromRoots(p);
    b = polyFromRoots(z);
    double a0 = a[0];
    for (double& v : a)
        v /= a0;
    for (double& v : b)
        v *= gain / a0;
}

// Chains an optional third-order highpass at LF, an optional integrator levelling off at
// integratorF, and an optional crossover at LFE_f. A frequency of 0 leaves its stage out.
ZpkFilter designOutputFilter(float LF, float LFE_f, int LFE_n, bool lfeChannel, float integratorF, float rate)
{
    ZpkFilter f;
    if (LF != 0)
        f.multiply(ZpkFilter::butterworth(2 * M_PI * LF / rate, 3, true));
    // The pole is exp(0) = 1 exactly, the same value as a zero of the highpass above, so the two
    // can cancel instead of leaving a pole on the unit circle.
    if (integratorF != 0)
        f.addAnalogRoots({cdouble(0.0)}, {cdouble(-2 * M_PI * integratorF / rate)});
    // Sets the level to 1 at half the sample rate. This has to precede the crossover, whose
    // lowpass has zeros at z = -1 and would make the divisor 0.
    f.gain /= std::abs(f.evaluate(cdouble(-1.0)));
    if (LFE_f != 0)
    {
        // Half the order here, applied twice below, gives a squared Butterworth response: LFE_n =
        // 4 is two second-order filters in series. The LFE channel gets the lowpass, other
        // channels the highpass.
        ZpkFilter x = ZpkFilter::butterworth(2 * M_PI * LFE_f / rate, LFE_n / 2, !lfeChannel);
        for (int k = 0; k < 2; ++k)
        {
            f.poles.insert(f.poles.end(), x.poles.begin(), x.poles.end());
            f.zeros.insert(f.zeros.end(), x.zeros.begin(), x.zeros.end());
            f.gain *= x.gain;
        }
        // Lowers the LFE channel by 10 dB.
        if (lfeChannel)
            f.gain *= 0.31622776;
    }
    return f;
}

// Resets the state along with the coefficients. The state holds one row per delay and one column
// per channel, and a channel count below 1 becomes 1.
void IirSection::set(const std::vector<double>& bIn, const std::vector<double>& aIn, int ch)
{
    b = bIn;
    a = aIn;
    channels = std::max(1, ch);
    state.assign(std::max(a.size(), b.size()) * size_t(channels), 0.0);
}

void IirSection::clear()
{
    std::fill(state.begin(), state.end(), 0.0);
}

// Filters one frame in transposed direct form II: the output needs just b[0] and the first delay,
// and the later delays gather the terms of future samples. a[0] is not read and is taken as 1.
void IirSection::step(double* frame)
{
    const size_t S = std::max(a.size(), b.size());
    if (S == 0)
        return;
    const size_t C = size_t(channels);
    for (size_t i = 0; i < C; ++i)
    {
        double x = frame[i];
        double y = (b.empty() ? 0.0 : b[0] * x) + state[i];
        for (size_t j = 1; j < S; ++j)
        {
            double& w = state[j * C + i];
            if (j < b.size())
                w += b[j] * x;
            if (j < a.size())
                w -= a[j] * y;
        }
        // Moves the delays down one place after they were updated, so slot j ends up with what
        // slot j + 1 gathered. The last slot is cleared and serves merely as room for the update.
        for (size_t j = 0; j + 1 < S; ++j)
            state[j * C + i] = state[(j + 1) * C + i];
        state[(S - 1) * C + i] = 0;
        frame[i] = y;
    }
}

// Filters one channel of interleaved samples in place, x[0], x[stride] and so on. The section must
// have one channel, as state[0] and state[1] are read as its two delays.
void IirSection::run(int n, float* x, int stride)
{
    const size_t S = std::max(a.size(), b.size());
    if (S == 0 || n <= 0)
        return;
    // For second-order sections the update and shift of step fold into two assignments on local
    // variables. w0 must be set first, because it needs the old w1.
    if (S == 3 && a.size() == 3 && b.size() == 3)
    {
        const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
        double w0 = state[0], w1 = state[1];
        for (int t = 0; t < n; ++t)
        {
            double in = x[size_t(t) * size_t(stride)];
            double y = b0 * in + w0;
            w0 = w1 + b1 * in - a1 * y;
            w1 = b2 * in - a2 * y;
            x[size_t(t) * size_t(stride)] = float(y);
        }
        state[0] = w0;
        state[1] = w1;
        state[2] = 0;
        return;
    }
    for (int t = 0; t < n; ++t)
    {
        double v = x[size_t(t) * size_t(stride)];
        step(&v);
        x[size_t(t) * size_t(stride)] = float(v);
    }
}

// Sets one channel's delays as if level had been fed forever, and returns the steady output. For b
// = {1}, a = {1, -0.5} and level 1, y is 1 / 0.5 = 2 and state[0] becomes 1, so the next step
// gives 1 + 1 = 2 again.
double IirSection::settle(double level, int ch)
{
    const size_t S = std::max(a.size(), b.size());
    if (S == 0)
        return level;
    const size_t C = size_t(channels);
    double sb = 0, sa = 1;
    for (double v : b)
        sb += v;
    for (size_t j = 1; j < a.size(); ++j)
        sa += a[j];
    double y = level * sb / sa;
    // Goes from the last delay down, since each steady value is built on the one after it.
    for (size_t j = S; j-- > 0;)
    {
        double w = 0;
        if (j + 1 < S)
            w += state[(j + 1) * C + size_t(ch)];
        if (j + 1 < a.size())
            w -= y * a[j + 1];
        if (j + 1 < b.size())
            w += level * b[j + 1];
        state[j * C + size_t(ch)] = w;
    }
    return y;
}

void IirSection::settleFrom(const double* levels)
{
    for (int i = 0; i < channels; ++i)
        settle(levels[i], i);
}

// Reads six numbers per section as toSections writes them. An incomplete tail is ignored, earlier
// sections are replaced, and the new ones start with zero state.
void IirCascade::build(const std::vector<double>& list)
{
    sections.clear();
    channels = 1;
    for (size_t k = 0; k + 6 <= list.size(); k += 6)
    {
        IirSection s;
        s.set({list[k], list[k + 1], list[k + 2]}, {list[k + 3], list[k + 4], list[k + 5]});
        sections.push_back(std::move(s));
    }
}

namespace
{

// All S sections sample by sample: each section's recursion overlaps with the
// others' (the same operations per section as IirSection::run).
template <int S>
void runBiquads(std::vector<IirSection>& sections, int n, float* x, int stride)
{
    // Local copies let the recursion run without going through the vectors for each sample; the
    // state must therefore be written back at the end.
    double b0[S], b1[S], b2[S], a1[S], a2[S], w0[S], w1[S];
    for (int s = 0; s < S; ++s)
    {
        const IirSection& q = sections[size_t(s)];
        b0[s] = q.b[0], b1[s] = q.b[1], b2[s] = q.b[2], a1[s] = q.a[1], a2[s] = q.a[2];
        w0[s] = q.state[0], w1[s] = q.state[1];
    }
    for (int t = 0; t < n; ++t)
    {
        double v = x[size_t(t) * size_t(stride)];
        for (int s = 0; s < S; ++s)
        {
            // each section hands its output on in single precision, as section-wise runs do
            double y = b0[s] * v + w0[s];
            w0[s] = w1[s] + b1[s] * v - a1[s] * y;
            w1[s] = b2[s] * v - a2[s] * y;
            v = double(float(y));
        }
        x[size_t(t) * size_t(stride)] = float(v);
    }
    for (int s = 0; s < S; ++s)
    {
        IirSection& q = sections[size_t(s)];
        q.state[0] = w0[s];
        q.state[1] = w1[s];
        q.state[2] = 0;
    }
}

// Guards the fixed indices in runBiquads: three coefficients each and the three state values of a
// single channel.
bool allBiquads(const std::vector<IirSection>& sections)
{
    for (const IirSection& s : sections)
        if (s.a.size() != 3 || s.b.size() != 3 || s.channels != 1 || s.state.size() != 3)
            return false;
    return true;
}

} // namespace

void IirCascade::run(int n, float* x, int stride)
{
    if (n > 0 && allBiquads(sections))
    {
        // The section count becomes a template argument, so the inner loop has a fixed length.
        // Longer cascades and other section shapes run one section after the other over the whole
        // block.
        switch (sections.size())
        {
        case 1:
            return runBiquads<1>(sections, n, x, stride);
        case 2:
            return runBiquads<2>(sections, n, x, stride);
        case 3:
            return runBiquads<3>(sections, n, x, stride);
        case 4:
            return runBiquads<4>(sections, n, x, stride);
        case 5:
            return runBiquads<5>(sections, n, x, stride);
        case 6:
            return runBiquads<6>(sections, n, x, stride);
        default:
            break;
        }
    }
    for (IirSection& s : sections)
        s.run(n, x, stride);
}

// Hands each section's steady output to the next as its level, so the order must be that of run.
void IirCascade::settle(float level)
{
    double v = level;
    for (IirSection& s : sections)
        v = s.settle(v);
}

namespace
{

using LaneKernel = IirCascadeBank::Kernel;
// Vectors per lane group at most: their independent recursions keep the arithmetic
// units busy while the state stays in registers.
constexpr int maxVectors = 4;
// Longest cascade whose sections a one-vector group runs sample by sample.
constexpr int maxSampleSections = 8;

namespace sse2
{

using V = __m128d;
// Doubles per vector, and thus channels per vector.
constexpr int W = 2;
struct Ops
{
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    // Loads exactly 8 bytes, the two floats that are needed, so nothing beyond them is read.
    static V loadFloats(const float* p) { return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)p))); }
    static void storeFloats(float* p, V v) { _mm_storel_epi64((__m128i*)p, _mm_castps_si128(_mm_cvtpd_ps(v))); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    // Rounds to single precision and widens again, the vector form of double(float(y)) in
    // runBiquads.
    static V toFloatPrecision(V v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
};
#include "engine/dsp/IirLanes.inc"

} // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2
{

using V = __m256d;
constexpr int W = 4;
struct Ops
{
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V loadFloats(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static void storeFloats(float* p, V v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V toFloatPrecision(V v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
};
#include "engine/dsp/IirLanes.inc"

} // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512
{

using V = __m512d;
constexpr int W = 8;
struct Ops
{
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    // The zero-masked conversions: the plain ones leave GCC 12 warning about their undefined source.
    static V loadFloats(const float* p) { return _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(p)); }
    static void storeFloats(float* p, V v) { _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(0xff, v)); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V toFloatPrecision(V v) { return _mm512_maskz_cvtps_pd(0xff, _mm512_maskz_cvtpd_ps(0xff, v)); }
};
#include "engine/dsp/IirLanes.inc"

} // namespace avx512
#pragma GCC pop_options

// The lane arrays hold five coefficients and two delays per section, so a cascade of any other
// shape has to run by itself.
bool runsInLanes(const IirCascade& c)
{
    if (c.sections.empty() || c.channels != 1)
        return false;
    for (const IirSection& s : c.sections)
        if (s.a.size() != 3 || s.b.size() != 3 || s.channels != 1 || s.state.size() != 3)
            return false;
    return true;
}

} // namespace

bool IirCascadeBank::supported(IirPath path)
{
    // Fills the CPU feature data that __builtin_cpu_supports reads, which is needed if this runs
    // before the constructors of static objects.
    __builtin_cpu_init();
    switch (path)
    {
    case IirPath::avx2:
        return __builtin_cpu_supports("avx2");
    case IirPath::avx512:
        return __builtin_cpu_supports("avx512f");
    default:
        return true;
    }
}

IirPath IirCascadeBank::bestPath()
{
    if (simdLevel() >= 2)
        return IirPath::avx512;
    if (simdLevel() >= 1)
        return IirPath::avx2;
    return IirPath::sse2;
}

// Splits the channels into vector groups of equal section count and a list of those run alone,
// then copies coefficients and state into lane order. A path this CPU lacks falls back to SSE2.
void IirCascadeBank::build(std::vector<IirCascade> cascades, IirPath path)
{
    if (!supported(path))
        path = IirPath::sse2;
    cascades_ = std::move(cascades);
    path_ = path;
    const int W = path == IirPath::avx512 ? avx512::W : path == IirPath::avx2 ? avx2::W : sse2::W;
    groups_.clear();
    alone_.clear();
    lanes_.clear();
    coef_.clear();
    state_.clear();
    const int B = channels();
    // -1 means in no group, which holds for channels run alone and for empty cascades; settle
    // relies on it.
    groupOf_.assign(size_t(B), -1);

    // Channels by section count, in channel order within each count.
    std::vector<int> order;
    for (int c = 0; c < B; ++c)
    {
        if (cascades_[size_t(c)].empty())
            continue; // nothing to run
        if (path == IirPath::scalar || !runsInLanes(cascades_[size_t(c)]))
            alone_.push_back(c);
        else
            order.push_back(c);
    }
    std::stable_sort(order.begin(), order.end(), [this](int x, int y) {
        return cascades_[size_t(x)].sections.size() < cascades_[size_t(y)].sections.size();
    });
    const auto sectionsOf = [this](int c) { return int(cascades_[size_t(c)].sections.size()); };
    for (size_t i = 0; i < order.size();)
    {
        const int S = sectionsOf(order[i]);
        size_t end = i;
        // Collects channels with the same section count, up to maxVectors full vectors. With W =
        // 4, 21 such channels make a group of 16, a group of 4 and one alone.
        while (end < order.size() && end - i < size_t(W * maxVectors) && sectionsOf(order[end]) == S)
            ++end;
        // Whole vectors first; the channels left over make a group of their own.
        if (end - i > size_t(W))
            end = i + (end - i) / size_t(W) * size_t(W);
        if (end - i == 1)
        {
            // One lane gains nothing: the cascade's own run overlaps its sections.
            alone_.push_back(order[i]);
            i = end;
            continue;
        }
        Group g;
        g.sections = S;
        g.active = int(end - i);
        // Rounds up to whole vectors: 3 channels with W = 4 use one vector of width 4, of which
        // one lane is padding.
        const int U = (g.active + W - 1) / W;
        g.width = U * W;
        g.first = order[i];
        // True if the lanes are full and hold consecutive channels. A padded group never
        // qualifies, as its last lanes have no channel.
        bool contiguous = g.active == g.width;
        for (size_t k = i; k < end; ++k)
            contiguous = contiguous && order[k] == g.first + int(k - i);
        const size_t L = size_t(g.width);
        // Kept as offsets and not pointers, since the shared arrays may move when later groups
        // enlarge them.
        g.lanes = lanes_.size();
        g.coef = coef_.size();
        g.state = state_.size();
        // Padding lanes keep channel -1 and zero coefficients and state, so their recursion stays
        // at zero for finite input.
        lanes_.resize(lanes_.size() + L, -1);
        coef_.resize(coef_.size() + size_t(S) * 5 * L, 0.0);
        state_.resize(state_.size() + size_t(S) * 2 * L, 0.0);
        const int id = int(groups_.size());
        for (size_t l = 0; l < end - i; ++l)
        {
            const int c = order[i + l];
            lanes_[g.lanes + l] = c;
            groupOf_[size_t(c)] = id;
            const IirCascade& q = cascades_[size_t(c)];
            for (int s = 0; s < S; ++s)
            {
                const IirSection& sec = q.sections[size_t(s)];
                const double k[5] = {sec.b[0], sec.b[1], sec.b[2], sec.a[1], sec.a[2]};
                // Lane l of one coefficient lies next to lane l + 1 of the same one, ready for a
                // vector load. With L = 4, a1 of section 1 in lane 2 is at (5 + 3) * 4 + 2 = 34.
                for (int j = 0; j < 5; ++j)
                    coef_[g.coef + (size_t(s) * 5 + size_t(j)) * L + l] = k[j];
                state_[g.state + size_t(s) * 2 * L + l] = sec.state[0];
                state_[g.state + (size_t(s) * 2 + 1) * L + l] = sec.state[1];
            }
        }
        g.kernel = path == IirPath::avx512 ? avx512::laneKernelFor(U, S, contiguous) :
                   path == IirPath::avx2   ? avx2::laneKernelFor(U, S, contiguous) :
                                             sse2::laneKernelFor(U, S, contiguous);
        groups_.push_back(g);
        i = end;
    }
    // Channels were added both before and during the grouping; this restores channel order.
    std::sort(alone_.begin(), alone_.end());
}

// Copies the delays back into the cascades after a group has run, so that they stay current
// outside the bank. Padding lanes are left out, as their index -1 names no cascade.
void IirCascadeBank::storeState(const Group& g)
{
    const size_t L = size_t(g.width);
    for (int l = 0; l < g.active; ++l)
    {
        IirCascade& q = cascades_[size_t(lanes_[g.lanes + size_t(l)])];
        for (int s = 0; s < g.sections; ++s)
        {
            std::vector<double>& w = q.sections[size_t(s)].state;
            w[0] = state_[g.state + size_t(s) * 2 * L + size_t(l)];
            w[1] = state_[g.state + (size_t(s) * 2 + 1) * L + size_t(l)];
            w[2] = 0;
        }
    }
}

// Job numbers cover the groups first and then the channels run alone: with 2 groups, job 2 is
// alone_[0]. x holds interleaved frames of all channels, hence the stride B.
void IirCascadeBank::runJob(int j, int n, float* x)
{
    if (n <= 0)
        return;
    const int B = channels();
    if (size_t(j) < groups_.size())
    {
        const Group& g = groups_[size_t(j)];
        g.kernel(coef_.data() + g.coef, state_.data() + g.state, g.sections, lanes_.data() + g.lanes, g.active, g.first,
                 n, x, B);
        storeState(g);
    }
    else
    {
        const int c = alone_[size_t(j) - groups_.size()];
        cascades_[size_t(c)].run(n, x + c, B);
    }
}

void IirCascadeBank::run(int n, float* x)
{
    for (int j = 0; j < jobs(); ++j)
        runJob(j, n, x);
}

// Settles the cascade and, for a grouped channel, its lane as well. The kernel works from the lane
// copy, so without this the next run would continue from the old state and overwrite the settled
// one.
void IirCascadeBank::settle(int channel, float level)
{
    IirCascade& q = cascades_[size_t(channel)];
    q.settle(level);
    const int id = groupOf_[size_t(channel)];
    if (id < 0)
        return;
    const Group& g = groups_[size_t(id)];
    const size_t L = size_t(g.width);
    size_t l = 0;
    // Ends without a bounds test because build entered the channel in lanes_ whenever it set
    // groupOf_.
    while (lanes_[g.lanes + l] != channel)
        ++l;
    for (int s = 0; s < g.sections; ++s)
    {
        state_[g.state + size_t(s) * 2 * L + l] = q.sections[size_t(s)].state[0];
        state_[g.state + (size_t(s) * 2 + 1) * L + l] = q.sections[size_t(s)].state[1];
    }
}

} // namespace dorvik
