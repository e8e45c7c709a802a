// kiv_hrtf_gen: writes render/spatial_hrtf_tables.cpp, the 22 right-ear HRTF
// tap tables of the virtual speaker array, from a measured HRIR set in a SOFA
// (AES69) file, by default the MIT KEMAR normal-pinna set that Debian's
// libmysofa1 installs.
//
//   kiv_hrtf_gen OUTPUT.cpp [SOFA_FILE]
//
// Processing, all in double precision:
//  1. Every measurement's right-ear response (the receiver on the -y side;
//     SOFA's y axis points to the listener's left) is resampled from the set's
//     rate to 48000 Hz with a Kaiser-windowed sinc (band edge 21025 Hz, half
//     length 64 input samples, beta 9: about 90 dB stop-band rejection above
//     22050 Hz) and its power spectrum taken on an 8192-point grid.
//  2. Diffuse-field reference: the plain mean of those power spectra over all
//     measured directions (the grid is close to equal-area, so no solid-angle
//     weights), smoothed to a third of an octave. The equaliser is its inverse
//     square root up to 18 kHz and is held at its 18 kHz value above, where the
//     measurements hold only noise.
//  3. Each of the 22 directions takes its power spectrum from the set. SOFA
//     azimuth grows counter-clockwise (toward the left), ours toward the
//     right, so our azimuth a is the set's -a. Directions that fall between
//     two measurements of a ring (the +-40 degree rings step by 360/56) take
//     the power spectra of the two neighbours, weighted linearly by angle.
//     Straight down lies below the lowest measured ring (-40 degrees); it takes
//     the power average of that whole ring, the nearest measurements to it and
//     all equally far from it.
//  4. Magnitude = sqrt(power) * equaliser. The measurement loudspeaker leaves
//     only noise at the lowest frequencies and the head is transparent there,
//     so the magnitude is 1 below 150 Hz and crossfades (raised cosine over
//     log frequency, in the log-magnitude domain) to the measured one by
//     300 Hz. Magnitudes are floored at -100 dB before taking logarithms.
//  5. Minimum phase by the folded real cepstrum. This removes the onset delay
//     (the interaural delay is rendered by the splitters) and puts the energy
//     in the first taps.
//  6. Truncation to the direction's tap count with a half-Hann fade over the
//     last 4 taps, then normalisation of the tap sum (the gain at 0 Hz) to 1.
//
// The output is deterministic: fixed iteration orders, no threads, no hashing,
// and every tap printed with 9 significant digits (exact for a float).
// A summary per direction (kept energy, tap sum, largest tap) goes to stderr.
#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr const char* kDefaultSofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
constexpr double kPi = 3.14159265358979323846;
constexpr int kOutputRate = 48000;
constexpr int kFftSize = 8192;
constexpr int kResampledLength = 1024;  // 48 kHz samples kept per measurement
constexpr int kResampleShift = 96;      // output samples before input time 0 (pre-ringing)
constexpr int kKernelHalfLength = 64;   // in input samples
constexpr double kKernelBeta = 9.0;
constexpr double kKernelBandEdge = 21025.0;
constexpr double kEqualiserHoldHz = 18000.0;
constexpr double kUnityBelowHz = 150.0;
constexpr double kMeasuredAboveHz = 300.0;
constexpr double kMagnitudeFloor = 1e-5;
constexpr int kFadeTaps = 4;

struct Direction {
  const char* table;
  double elevation;
  double azimuth;  // degrees, toward the right
  int taps;
};

// In HRTFDirection order.
constexpr Direction kDirections[] = {
    {"hrtf_filter_0e0a", 0, 0, 44},        {"hrtf_filter_0e30a", 0, 30, 44},
    {"hrtf_filter_0em30a", 0, -30, 40},    {"hrtf_filter_0e90a", 0, 90, 44},
    {"hrtf_filter_0em90a", 0, -90, 32},    {"hrtf_filter_0e150a", 0, 150, 44},
    {"hrtf_filter_0em150a", 0, -150, 32},  {"hrtf_filter_0e180a", 0, 180, 44},
    {"hrtf_filter_40e30a", 40, 30, 40},    {"hrtf_filter_40em30a", 40, -30, 36},
    {"hrtf_filter_40e90a", 40, 90, 40},    {"hrtf_filter_40em90a", 40, -90, 32},
    {"hrtf_filter_40e150a", 40, 150, 36},  {"hrtf_filter_40em150a", 40, -150, 32},
    {"hrtf_filter_m40e30a", -40, 30, 36},  {"hrtf_filter_m40em30a", -40, -30, 36},
    {"hrtf_filter_m40e90a", -40, 90, 44},  {"hrtf_filter_m40em90a", -40, -90, 36},
    {"hrtf_filter_m40e150a", -40, 150, 44}, {"hrtf_filter_m40em150a", -40, -150, 40},
    {"hrtf_filter_90e0a", 90, 0, 28},      {"hrtf_filter_m90e0a", -90, 0, 44},
};
constexpr int kNumDirections = sizeof(kDirections) / sizeof(kDirections[0]);
static_assert(kNumDirections == 22);

using Complex = std::complex<double>;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "kiv_hrtf_gen: %s\n", message.c_str());
  std::exit(1);
}

// Iterative radix-2 FFT of a fixed power-of-two size. Twiddles are computed
// one by one (no recurrence), so they are as exact as the maths library.
class Fft {
 public:
  explicit Fft(int n) : n_(n), twiddle_(n / 2), reversed_(n) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    if ((1 << bits) != n) Fail("FFT size must be a power of two");
    for (int k = 0; k < n / 2; ++k) {
      const double angle = -2.0 * kPi * k / n;
      twiddle_[k] = Complex(std::cos(angle), std::sin(angle));
    }
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  // Forward transform X[k] = sum x[n] e^(-2 pi i k n / N), or the inverse with
  // the 1/N factor.
  void Transform(std::vector<Complex>& x, bool inverse) const {
    for (int i = 0; i < n_; ++i) {
      if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
    }
    for (int len = 2; len <= n_; len <<= 1) {
      const int half = len / 2;
      const int stride = n_ / len;
      for (int start = 0; start < n_; start += len) {
        for (int j = 0; j < half; ++j) {
          Complex w = twiddle_[j * stride];
          if (inverse) w = std::conj(w);
          const Complex a = x[start + j];
          const Complex b = x[start + j + half] * w;
          x[start + j] = a + b;
          x[start + j + half] = a - b;
        }
      }
    }
    if (inverse) {
      for (Complex& v : x) v /= static_cast<double>(n_);
    }
  }

 private:
  int n_;
  std::vector<Complex> twiddle_;
  std::vector<int> reversed_;
};

double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-21) break;
  }
  return sum;
}

// Band-limited resampling by a Kaiser-windowed sinc. The rate ratio is reduced
// to in/out = p/q, so output sample m lies at input time (m - shift) * p / q,
// and the kernel has q distinct phases, tabulated once.
class Resampler {
 public:
  Resampler(int in_rate, int out_rate) {
    const int g = std::gcd(in_rate, out_rate);
    p_ = in_rate / g;
    q_ = out_rate / g;
    const double cutoff = 2.0 * kKernelBandEdge / in_rate;  // of the input Nyquist
    const double i0_beta = BesselI0(kKernelBeta);
    kernel_.assign(static_cast<size_t>(q_) * 2 * kKernelHalfLength, 0.0);
    for (int r = 0; r < q_; ++r) {
      const double phase = static_cast<double>(static_cast<int64_t>(r) * p_ % q_) / q_;
      for (int j = -kKernelHalfLength + 1; j <= kKernelHalfLength; ++j) {
        const double t = phase - j;  // distance of input sample (base + j) from the output time
        double value = 0.0;
        if (std::fabs(t) < kKernelHalfLength) {
          const double u = t / kKernelHalfLength;
          const double window = BesselI0(kKernelBeta * std::sqrt(1.0 - u * u)) / i0_beta;
          const double arg = kPi * cutoff * t;
          const double sinc = t == 0.0 ? 1.0 : std::sin(arg) / arg;
          value = cutoff * sinc * window;
        }
        kernel_[static_cast<size_t>(r) * 2 * kKernelHalfLength + (j + kKernelHalfLength - 1)] = value;
      }
    }
  }

  std::vector<double> Run(const float* in, int in_length) const {
    std::vector<double> out(kResampledLength, 0.0);
    for (int m = 0; m < kResampledLength; ++m) {
      const int64_t k = m - kResampleShift;
      // Input time k * p / q = base + phase with 0 <= phase < 1.
      const int64_t scaled = k * p_;
      const int64_t base = scaled >= 0 ? scaled / q_ : -((-scaled + q_ - 1) / q_);
      const int r = static_cast<int>(((k % q_) + q_) % q_);
      const double* row = &kernel_[static_cast<size_t>(r) * 2 * kKernelHalfLength];
      double acc = 0.0;
      for (int j = -kKernelHalfLength + 1; j <= kKernelHalfLength; ++j) {
        const int64_t n = base + j;
        if (n < 0 || n >= in_length) continue;
        acc += row[j + kKernelHalfLength - 1] * in[n];
      }
      out[m] = acc;
    }
    return out;
  }

 private:
  int p_ = 1;
  int q_ = 1;
  std::vector<double> kernel_;
};

struct Measurement {
  double azimuth;    // SOFA convention: degrees counter-clockwise, 0..360
  double elevation;  // degrees
  std::vector<double> power;  // bins 0..kFftSize/2 at 48 kHz
};

bool SameAngle(double a, double b) { return std::fabs(a - b) < 0.01; }

double WrapDegrees(double a) {
  double w = std::fmod(a, 360.0);
  if (w < 0) w += 360.0;
  if (w >= 360.0 - 0.005) w = 0.0;
  return w;
}

const char* AttributeValue(MYSOFA_ATTRIBUTE* attr, const char* name) {
  for (; attr != nullptr; attr = attr->next) {
    if (attr->name != nullptr && std::strcmp(attr->name, name) == 0) return attr->value;
  }
  return nullptr;
}

std::vector<Measurement> LoadRightEar(const char* path, const Fft& fft) {
  int err = 0;
  MYSOFA_HRTF* hrtf = mysofa_load(path, &err);
  if (hrtf == nullptr || err != MYSOFA_OK) Fail(std::string("cannot read SOFA file ") + path);
  if (hrtf->R != 2 || hrtf->C != 3 || hrtf->N == 0 || hrtf->M == 0) Fail("unexpected SOFA dimensions");
  if (hrtf->DataSamplingRate.elements < 1) Fail("no sampling rate");
  const double rate = hrtf->DataSamplingRate.values[0];
  if (rate != std::floor(rate) || rate < 8000 || rate > 384000) Fail("unsupported sampling rate");
  const char* type = AttributeValue(hrtf->SourcePosition.attributes, "Type");
  if (type == nullptr || std::strcmp(type, "spherical") != 0) Fail("source positions are not spherical");
  if (hrtf->ReceiverPosition.elements < 6) Fail("no receiver positions");
  // SOFA's +y is the listener's left: the right ear is the receiver at negative y.
  const float y0 = hrtf->ReceiverPosition.values[1];
  const float y1 = hrtf->ReceiverPosition.values[4];
  if (!((y0 < 0) != (y1 < 0))) Fail("cannot tell the ears apart");
  const unsigned right = y0 < 0 ? 0u : 1u;

  const Resampler resampler(static_cast<int>(rate), kOutputRate);
  std::vector<Measurement> set;
  set.reserve(hrtf->M);
  std::vector<Complex> spectrum(kFftSize);
  for (unsigned m = 0; m < hrtf->M; ++m) {
    const float* position = hrtf->SourcePosition.values + 3 * m;
    const float* ir = hrtf->DataIR.values + (static_cast<size_t>(m) * hrtf->R + right) * hrtf->N;
    const std::vector<double> resampled = resampler.Run(ir, static_cast<int>(hrtf->N));
    std::fill(spectrum.begin(), spectrum.end(), Complex(0.0, 0.0));
    for (int i = 0; i < kResampledLength; ++i) spectrum[i] = resampled[i];
    fft.Transform(spectrum, false);
    Measurement entry{WrapDegrees(position[0]), position[1], std::vector<double>(kFftSize / 2 + 1)};
    for (int k = 0; k <= kFftSize / 2; ++k) entry.power[k] = std::norm(spectrum[k]);
    set.push_back(std::move(entry));
  }
  mysofa_free(hrtf);
  return set;
}

double BinHz(int k) { return static_cast<double>(k) * kOutputRate / kFftSize; }

// Inverse square root of the third-octave-smoothed mean power, held constant
// above 18 kHz.
std::vector<double> DiffuseFieldEqualiser(const std::vector<Measurement>& set) {
  const int bins = kFftSize / 2 + 1;
  std::vector<double> mean(bins, 0.0);
  for (const Measurement& m : set) {
    for (int k = 0; k < bins; ++k) mean[k] += m.power[k];
  }
  for (double& v : mean) v /= static_cast<double>(set.size());

  std::vector<double> gain(bins, 1.0);
  const double half_band = std::pow(2.0, 1.0 / 6.0);
  for (int k = 1; k < bins; ++k) {
    const double f = BinHz(k);
    int lo = static_cast<int>(std::ceil(f / half_band / BinHz(1)));
    int hi = static_cast<int>(std::floor(f * half_band / BinHz(1)));
    lo = std::clamp(lo, 1, k);
    hi = std::clamp(hi, k, bins - 1);
    double sum = 0.0;
    for (int i = lo; i <= hi; ++i) sum += mean[i];
    gain[k] = 1.0 / std::sqrt(sum / (hi - lo + 1));
  }
  gain[0] = gain[1];
  const int hold = static_cast<int>(std::lround(kEqualiserHoldHz / BinHz(1)));
  for (int k = hold + 1; k < bins; ++k) gain[k] = gain[hold];
  return gain;
}

// Power spectrum of one of our directions (azimuth toward the right).
std::vector<double> DirectionPower(const std::vector<Measurement>& set, const Direction& d) {
  const int bins = kFftSize / 2 + 1;
  std::vector<double> power(bins, 0.0);
  std::vector<const Measurement*> ring;
  for (const Measurement& m : set) {
    if (SameAngle(m.elevation, d.elevation)) ring.push_back(&m);
  }
  if (ring.empty()) {
    // Below (or above) the measured grid: power average of the nearest ring.
    double nearest = 1e9;
    for (const Measurement& m : set) {
      nearest = std::min(nearest, std::fabs(m.elevation - d.elevation));
    }
    for (const Measurement& m : set) {
      if (SameAngle(std::fabs(m.elevation - d.elevation), nearest)) ring.push_back(&m);
    }
    for (const Measurement* m : ring) {
      for (int k = 0; k < bins; ++k) power[k] += m->power[k];
    }
    for (double& v : power) v /= static_cast<double>(ring.size());
    std::fprintf(stderr, "%-22s power average of the %zu measurements at elevation %g\n", d.table, ring.size(),
                 ring.front()->elevation);
    return power;
  }
  if (ring.size() == 1) {
    // A pole: one measurement serves every azimuth.
    std::fprintf(stderr, "%-22s measurement at elevation %g\n", d.table, ring.front()->elevation);
    return ring.front()->power;
  }
  const double target = WrapDegrees(-d.azimuth);
  std::stable_sort(ring.begin(), ring.end(),
                   [](const Measurement* a, const Measurement* b) { return a->azimuth < b->azimuth; });
  for (const Measurement* m : ring) {
    if (SameAngle(m->azimuth, target)) {
      std::fprintf(stderr, "%-22s measurement at azimuth %g (SOFA)\n", d.table, m->azimuth);
      return m->power;
    }
  }
  // Bracketing neighbours on the ring, with wrap-around.
  size_t upper = 0;
  while (upper < ring.size() && ring[upper]->azimuth < target) ++upper;
  const Measurement* above = ring[upper % ring.size()];
  const Measurement* below = ring[(upper + ring.size() - 1) % ring.size()];
  const double span = WrapDegrees(above->azimuth - below->azimuth);
  const double offset = WrapDegrees(target - below->azimuth);
  const double w = offset / span;
  for (int k = 0; k < bins; ++k) power[k] = (1.0 - w) * below->power[k] + w * above->power[k];
  std::fprintf(stderr, "%-22s %.4f x azimuth %g + %.4f x azimuth %g (SOFA)\n", d.table, 1.0 - w, below->azimuth, w,
               above->azimuth);
  return power;
}

// Minimum-phase impulse response (kFftSize samples) of a magnitude response
// given on bins 0..kFftSize/2.
std::vector<double> MinimumPhase(const std::vector<double>& magnitude, const Fft& fft) {
  std::vector<Complex> x(kFftSize);
  for (int k = 0; k <= kFftSize / 2; ++k) x[k] = std::log(std::max(magnitude[k], kMagnitudeFloor));
  for (int k = kFftSize / 2 + 1; k < kFftSize; ++k) x[k] = x[kFftSize - k];
  fft.Transform(x, true);  // real cepstrum
  for (int n = 1; n < kFftSize / 2; ++n) x[n] = 2.0 * x[n].real();
  x[0] = x[0].real();
  x[kFftSize / 2] = x[kFftSize / 2].real();
  for (int n = kFftSize / 2 + 1; n < kFftSize; ++n) x[n] = 0.0;
  fft.Transform(x, false);
  for (Complex& v : x) v = std::exp(v);
  fft.Transform(x, true);
  std::vector<double> h(kFftSize);
  for (int n = 0; n < kFftSize; ++n) h[n] = x[n].real();
  return h;
}

// 9 significant digits, always with a decimal point or exponent, as a float literal.
std::string FloatLiteral(float v) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(v));
  std::string s(text);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s + "f";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kiv_hrtf_gen OUTPUT.cpp [SOFA_FILE]\n");
    return 2;
  }
  const char* output_path = argv[1];
  const char* sofa_path = argc == 3 ? argv[2] : kDefaultSofa;

  const Fft fft(kFftSize);
  const std::vector<Measurement> set = LoadRightEar(sofa_path, fft);
  const std::vector<double> equaliser = DiffuseFieldEqualiser(set);

  std::vector<std::vector<float>> tables;
  for (const Direction& d : kDirections) {
    const std::vector<double> power = DirectionPower(set, d);
    std::vector<double> magnitude(kFftSize / 2 + 1);
    for (int k = 0; k <= kFftSize / 2; ++k) {
      const double f = BinHz(k);
      const double measured = std::sqrt(power[k]) * equaliser[k];
      double weight;
      if (f <= kUnityBelowHz) {
        weight = 0.0;
      } else if (f >= kMeasuredAboveHz) {
        weight = 1.0;
      } else {
        const double x = std::log(f / kUnityBelowHz) / std::log(kMeasuredAboveHz / kUnityBelowHz);
        weight = 0.5 - 0.5 * std::cos(kPi * x);
      }
      magnitude[k] = weight == 0.0 ? 1.0 : std::exp(weight * std::log(std::max(measured, kMagnitudeFloor)));
    }
    const std::vector<double> h = MinimumPhase(magnitude, fft);
    double full_energy = 0.0;
    for (double v : h) full_energy += v * v;

    std::vector<double> taps(h.begin(), h.begin() + d.taps);
    for (int j = 0; j < kFadeTaps; ++j) {
      taps[d.taps - kFadeTaps + j] *= 0.5 + 0.5 * std::cos(kPi * (j + 1) / (kFadeTaps + 1));
    }
    double kept_energy = 0.0;
    double sum = 0.0;
    for (double v : taps) {
      kept_energy += v * v;
      sum += v;
    }
    std::vector<float> table(d.taps);
    double energy = 0.0;
    int largest = 0;
    for (int i = 0; i < d.taps; ++i) {
      table[i] = static_cast<float>(taps[i] / sum);
      energy += static_cast<double>(table[i]) * table[i];
      if (std::fabs(table[i]) > std::fabs(table[largest])) largest = i;
    }
    std::fprintf(stderr, "%-22s kept %.2f%% of the energy, sum before normalising %.4f, energy %.4f, largest tap %d\n",
                 d.table, 100.0 * kept_energy / full_energy, sum, energy, largest);
    tables.push_back(std::move(table));
  }

  std::string out;
  out += "// Generated by tools/hrtf_gen (kiv_hrtf_gen) from the MIT KEMAR normal-pinna\n";
  out += "// HRIR set; do not edit. Rebuild with the kiv_hrtf_tables target.\n";
  out += "// Right-ear responses at 48000 Hz: diffuse-field equalised, unity gain below\n";
  out += "// 150 Hz, minimum phase (no onset delay), each summing to 1.\n";
  out += "#include \"render/spatial_hrtf_tables.h\"\n\nnamespace Ondrel::KIV3 {\n";
  int total = 0;
  for (int i = 0; i < kNumDirections; ++i) {
    const Direction& d = kDirections[i];
    char line[160];
    std::snprintf(line, sizeof(line), "\n// Elevation %g, azimuth %g.\nconst float %s[%d] = {\n", d.elevation, d.azimuth,
                  d.table, d.taps);
    out += line;
    for (int t = 0; t < d.taps; ++t) {
      if (t % 6 == 0) out += "   ";
      out += ' ';
      out += FloatLiteral(tables[i][t]);
      out += ',';
      if (t % 6 == 5 || t == d.taps - 1) out += "\n";
    }
    out += "};\n";
    total += d.taps;
  }
  out += "\nconst HRTF g_hrtfs[kNumHRTFDirections] = {\n";
  for (const Direction& d : kDirections) {
    char line[96];
    std::snprintf(line, sizeof(line), "    {%s, %d},\n", d.table, d.taps);
    out += line;
  }
  out += "};\n\n}  // namespace Ondrel::KIV3\n";

  FILE* file = std::fopen(output_path, "wb");
  if (file == nullptr) Fail(std::string("cannot write ") + output_path);
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  if (std::fclose(file) != 0 || !written) Fail(std::string("cannot write ") + output_path);
  std::fprintf(stderr, "wrote %d taps in %d tables to %s\n", total, kNumDirections, output_path);
  return 0;
}
