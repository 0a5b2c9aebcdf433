// Acoustic model of the 84-capsule spherical microphone.
//
// Capsules are omnidirectional pressure sensors on a rigid sphere. The model gives the
// capsule directions (body frame), the response of every capsule to a plane wave at any
// frequency (classic modal series for a rigid sphere), the world-to-body rotation of the
// orientations, and a helper that renders a plane wave into 84 capsule signals.
//
// Frames: world x front, y left, z up. An orientation's rotation R maps world to body:
// body = R * world ("vertical": R = [[1,0,0],[0,0,1],[0,-1,0]], "side-address":
// R = [[0,1,0],[0,0,1],[1,0,0]]).
//
// Sign convention: that of the engine's forward DFT, X[k] = sum x[n] exp(-j 2 pi k n / N).
// A signal arriving tau seconds earlier has the factor exp(+j w tau). At low ka the
// pressure at a capsule at angle theta from the source direction is
// 1 + (3/2) j ka cos(theta); on axis at high ka it tends to 2 (free field = 1).
#pragma once

#include <array>
#include <complex>
#include <vector>

namespace dorvik::array
{

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>; // row by row
using cplx = std::complex<double>;

inline constexpr int kCapsules = 84;
inline constexpr double kRadius = 0.035;                   // m
inline constexpr double kDesignRate = 40202.0;             // Hz, rate of the filter taps
inline constexpr double kDesignSpeed = 346.12921142578125; // m/s, c(25 C) in single precision

// c(T) = 331.3 sqrt(1 + T / 273.15), evaluated in single precision as the engine does.
double speedOfSound(double celsius);

// Unit vectors of the 84 capsules in the body frame; index = capsule = WAV channel.
const std::array<Vec3, kCapsules>& capsuleDirections();

// Rotations of the catalogue's orientations (body = R * world).
enum class Orientation
{
    vertical,
    sideAddress
};
Mat3 orientationRotation(Orientation o);
Vec3 rotate(const Mat3& r, const Vec3& v);           // r * v
Vec3 rotateTransposed(const Mat3& r, const Vec3& v); // r^T * v (body to world)

// Unit vector from azimuth (counter-clockwise from the front, 90 = left) and elevation, degrees.
Vec3 directionFromAngles(double azimuthDeg, double elevationDeg);

// Modal coefficient B_n(ka) of the rigid-sphere series: the surface pressure for a unit
// plane wave is sum_n B_n(ka) P_n(cos theta), theta between capsule and source direction.
// B_n = (2n+1) j^n (-j) / ((ka)^2 h_n'(ka)) with h_n the outgoing spherical Hankel function.
cplx modalCoefficient(int n, double ka);
// Orders needed for the series to converge to double precision at this ka.
int seriesOrder(double ka);

// Response of capsule m (body frame) to a unit plane wave arriving from bodyDir (unit vector
// pointing towards the source) at frequency f Hz and speed of sound c.
cplx capsuleResponse(int m, const Vec3& bodyDir, double f, double c = kDesignSpeed);
// All 84 responses at once (cheaper: one series).
std::array<cplx, kCapsules> capsuleResponses(const Vec3& bodyDir, double f, double c = kDesignSpeed);

// FIR filters that render a plane wave from bodyDir at sampleRate: taps x 84 floats,
// capsule m's filter at [m * taps, (m + 1) * taps). Every filter has a fixed delay of
// taps / 2 samples (integer division): a unit impulse at the source reaches a capsule
// facing it at about taps/2 - a/c*rate samples, the sphere's centre at exactly taps/2.
// Built from the frequency response on a 4 x taps grid, Hann-windowed to taps.
// taps must be at least 32; 256 is ample up to 96 kHz.
std::vector<float> planeWaveFirs(const Vec3& bodyDir, double sampleRate, int taps = 256, double c = kDesignSpeed);

// Renders a mono signal arriving as a plane wave from bodyDir into 84 interleaved capsule
// signals (frame t, capsule m at t * 84 + m), length in.size() frames, with the delay of
// planeWaveFirs (taps / 2 samples): out frame t holds the field of input sample t - taps/2.
std::vector<float> renderPlaneWave(const std::vector<float>& in, const Vec3& bodyDir, double sampleRate, int taps = 256,
                                   double c = kDesignSpeed);

// Real spherical harmonics, ACN order, orthonormal (N3D / sqrt(4 pi)) up to order n:
// (n+1)^2 values at direction d. SN3D values are N3D / sqrt(2n+1).
std::vector<double> realSphericalHarmonics(int order, const Vec3& d);

// Condition number (largest / smallest singular value) of the 84 x (n+1)^2 matrix of
// orthonormal spherical harmonics at the capsule directions.
double shConditionNumber(int order);

} // namespace dorvik::array
