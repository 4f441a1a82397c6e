// Benchmark of fleet runs of the real program (prints figures; not a test). Runs inside a
// network lab made by scripts/bench-fleet (tests/lab/netlab, 200 device addresses): for
// each run a fresh simulator (no record, every device flashes in 3 s, so each starts at
// the old version), the shipped engine waits, a 256 KiB .bin, and FLEET_BENCH_ROUNDS
// (default 1) interleaved rounds of
//   orvane-upgrader -IP <one device> -B fw.bin            (the single run: the yardstick)
//   minimal_client <one device> fw.bin                     (the lab's floor: one upload alone)
//   orvane-upgrader --fleet <1 device>  -B fw.bin --json
//   orvane-upgrader --fleet <10 devices> -B fw.bin --json   (default --jobs)
//   50 minimal_clients at once, one per device             (the lab's floor for 50 uploads)
//   orvane-upgrader --fleet <50 devices> -B fw.bin --json --jobs 50
//   64 minimal_clients at once                             (the floor for a wave of 64)
//   orvane-upgrader --fleet <200 devices> -B fw.bin --json --jobs 64   (4 waves of devices)
// each program run timed from posix_spawn to its end, with its peak RSS and CPU time from
// wait4, and in every run the simulator's CPU time (/proc/PID/stat). The uploads of a run
// are timed alike for both clients: each upload's time (median), and from the first
// upload's start to the last one's end (span). The CPU per acknowledged chunk of the
// clients and of the simulator shows who pays for an upload; the floor ratio
//   (single run + (span of N minimal uploads at once - one minimal upload alone)) / single run
// is what the lab alone (simulator and kernel on the same cores) adds to a fleet run, set
// beside the program's measured ratio. A table gives each figure beside the single run; the
// 200-device run is set beside ⌈200/64⌉ = 4 single runs one after the other.
#include "BenchFirmware.h"
#include "BenchProcess.h"
#include "support/Lab.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFlashTimeMs = 3000;
constexpr int kRunTimeoutMs = 600000;
constexpr int kBinSize = 256 << 10;
// The upload image is the file behind a 17-byte head, sent in 64-byte chunks, each
// acknowledged: 4097 chunks for 256 KiB.
constexpr int kChunksPerUpload = (kBinSize + 17 + 63) / 64;
// Targets printed beside the figures.
constexpr double kTargetRatio50 = 1.2;
constexpr double kTargetRatio200 = 1.15;
constexpr long kTargetRssKiB = 150 * 1024;
constexpr int kBigFleet = 200, kBigJobs = 64, kMidFleet = 50;
// Waves of devices the big fleet needs at --jobs 64, and how many of them are full.
constexpr int kBigWaves = (kBigFleet + kBigJobs - 1) / kBigJobs, kBigFullWaves = kBigFleet / kBigJobs;

const char* const kSingle = "single";
const char* const kMinimalAlone = "minimal alone";
const char* const kMinimal50 = "minimal 50 at once";
const char* const kMinimal64 = "minimal 64 at once";
const char* const kFleet1 = "fleet 1";
const char* const kFleet50 = "fleet 50 --jobs 50";
const char* const kFleet200 = "fleet 200 --jobs 64";

struct Run {
  std::string name;        // "single", "fleet 1", "minimal 50 at once", ...
  int devices = 1;
  std::vector<std::string> args;   // the program's; empty for minimal clients
  int wave = 1;            // uploads at once in its first wave (--jobs, or the clients)
  bool minimal = false;    // minimal_client uploads, one per device, all at once
};

// The uploads of one run, in seconds: each upload's time, and the first wave's (the first
// `wave` uploads to start) median and span from its first start to its last end.
struct Uploads {
  double median = -1, longest = -1, from = -1, to = -1;   // every upload
  double waveMedian = -1, waveSpan = -1;                   // the first wave
};

struct Outcome {
  double wallMs = -1;
  long rssKiB = -1;
  int exitCode = -1;
  int upgraded = -1;       // fleet: the summary's count; single: 1 when it exited 0; minimal: uploads acknowledged
  double simCpuPercent = -1;
  double simCpuSeconds = -1;
  double cpuSeconds = -1;  // the client's user + system time (minimal: all clients together)
  Uploads uploads;
  std::string breakdown;   // a fleet run: where its time went
};

double perChunkUs(double seconds, int devices) {
  return seconds < 0 ? -1 : seconds * 1e6 / (double(devices) * kChunksPerUpload);
}

std::string writeFile(const QString& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir + u'/' + name;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
  return path.toStdString();
}

std::string targetsFile(const QString& dir, int devices) {
  QByteArray text;
  for (int i = 0; i < devices; ++i) text += orvane::test::labDeviceAddress(i).toLatin1() + '\n';
  return writeFile(dir, QStringLiteral("targets-%1.txt").arg(devices), text);
}

QJsonObject simulatorConfig(int devices) {
  QJsonArray list;
  for (int i = 0; i < devices; ++i)
    list.append(QJsonObject{{"address", orvane::test::labDeviceAddress(i)}, {"flashTimeMs", kFlashTimeMs}});
  return QJsonObject{{"devices", list}};
}

// User plus system CPU time of a process in seconds (-1 when it cannot be read).
double cpuSeconds(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double minimum(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Upload figures from each upload's start and end (seconds on one clock).
Uploads uploadFigures(std::vector<std::pair<double, double>> spans, int wave) {
  Uploads u;
  if (spans.empty()) return u;
  std::vector<double> times, from, to;
  for (const auto& [a, b] : spans) {
    times.push_back(b - a);
    from.push_back(a);
    to.push_back(b);
  }
  u.median = median(times);
  u.longest = maximum(times);
  u.from = minimum(from);
  u.to = maximum(to);
  std::sort(spans.begin(), spans.end());
  spans.resize(std::min(spans.size(), size_t(wave)));
  times.clear();
  double last = -1;
  for (const auto& [a, b] : spans) {
    times.push_back(b - a);
    last = std::max(last, b);
  }
  u.waveMedian = median(times);
  u.waveSpan = last - spans.front().first;
  return u;
}

// The "upgraded" count of a fleet run's summary (its last line); -1 when there is none.
int upgradedCount(const bench::Followed& f) {
  if (f.lines.empty()) return -1;
  const QJsonObject summary = QJsonDocument::fromJson(QByteArray::fromStdString(f.lines.back().text)).object();
  if (summary.value("event") != QLatin1String("summary")) return -1;
  return summary.value("counts").toObject().value("upgraded").toInt();
}

// Where a fleet run's time went, from its JSON lines as they arrived (seconds after the
// spawn): the first and the last device's first line, the .bin uploads (stage "bin-upload"
// to "readback": median and longest, and from the first upload's start to the last one's
// end), and the first and last result. Fills `uploads` with the upload figures.
std::string breakdown(const bench::Followed& f, double startedMono, int wave, Uploads& uploads) {
  struct Device { double first = -1, upload = -1, readback = -1, result = -1; };
  std::map<QString, Device> devices;
  for (const bench::TimedLine& l : f.lines) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(l.text)).object();
    const QString ip = o.value("ip").toString();
    if (ip.isEmpty()) continue;
    const double t = (l.atMono - startedMono) / 1000.0;
    Device& d = devices[ip];
    if (d.first < 0) d.first = t;
    const QString stage = o.value("stage").toString();
    if (o.value("event") == QLatin1String("stage") && stage == QLatin1String("bin-upload")) d.upload = t;
    if (o.value("event") == QLatin1String("stage") && stage == QLatin1String("readback")) d.readback = t;
    if (o.value("event") == QLatin1String("result")) d.result = t;
  }
  std::vector<double> firsts, results;
  std::vector<std::pair<double, double>> spans;
  for (const auto& [ip, d] : devices) {
    firsts.push_back(d.first);
    if (d.upload >= 0 && d.readback >= 0) spans.emplace_back(d.upload, d.readback);
    if (d.result >= 0) results.push_back(d.result);
  }
  if (firsts.empty()) return {};
  uploads = uploadFigures(spans, wave);
  char text[500];
  std::snprintf(text, sizeof text,
                "      first line of a device %.2f .. %.2f s; .bin upload median %.2f s, longest %.2f s, all uploads "
                "%.2f .. %.2f s; first %d at once: median %.2f s, span %.2f s; results %.2f .. %.2f s\n",
                minimum(firsts), maximum(firsts), uploads.median, uploads.longest, uploads.from, uploads.to, wave,
                uploads.waveMedian, uploads.waveSpan, minimum(results), maximum(results));
  return text;
}

struct Setup {
  std::string program, minimal, bin, err;
  std::vector<std::string> env;
};

Outcome runProgram(const Run& r, const Setup& s) {
  orvane::test::Simulator sim(simulatorConfig(r.devices), {.record = false});
  if (!sim.started()) return {};
  std::vector<std::string> argv = {s.program};
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  const double cpuBefore = cpuSeconds(sim.processId());
  bench::Child child = bench::spawn(argv, s.env, s.err);
  const bench::Followed f = bench::follow(child, "", {}, kRunTimeoutMs);
  const double cpuAfter = cpuSeconds(sim.processId());
  Outcome o;
  if (r.name != kSingle) o.breakdown = breakdown(f, child.startedMono, r.wave, o.uploads);
  o.wallMs = f.exited ? f.durationMs : -1;
  o.rssKiB = f.maxRssKiB;
  o.cpuSeconds = f.cpuMs / 1000.0;
  o.exitCode = f.exited ? f.exitCode : -1;
  o.upgraded = r.name == kSingle ? (o.exitCode == 0 ? 1 : 0) : upgradedCount(f);
  if (cpuBefore >= 0 && cpuAfter >= 0 && f.durationMs > 0) {
    o.simCpuSeconds = cpuAfter - cpuBefore;
    o.simCpuPercent = 100.0 * o.simCpuSeconds / (f.durationMs / 1000.0);
  }
  return o;
}

// r.devices minimal_clients at once, one per device, each uploading the .bin: an upload
// starts where the client's "bin_ms" says it began (before its connect) and ends when that
// line arrived (the client prints it once the last chunk is acknowledged, then exits).
Outcome runMinimal(const Run& r, const Setup& s) {
  orvane::test::Simulator sim(simulatorConfig(r.devices), {.record = false});
  if (!sim.started()) return {};
  const double cpuBefore = cpuSeconds(sim.processId());
  std::vector<bench::Child> children;
  for (int i = 0; i < r.devices; ++i)
    children.push_back(bench::spawn({s.minimal, orvane::test::labDeviceAddress(i).toStdString(), s.bin, "-", "0"},
                                    {}, s.err));
  const std::vector<bench::Followed> runs = bench::followAll(children, kRunTimeoutMs);
  const double cpuAfter = cpuSeconds(sim.processId());
  Outcome o;
  o.upgraded = 0;
  o.cpuSeconds = 0;
  std::vector<std::pair<double, double>> spans;
  double firstSpawn = -1, lastEnd = -1;
  for (size_t i = 0; i < runs.size(); ++i) {
    const bench::Followed& f = runs[i];
    double ms = -1;
    if (f.lines.empty() || std::sscanf(f.lines.front().text.c_str(), "bin_ms %lf", &ms) != 1 || !f.exited ||
        f.exitCode != 0)
      continue;
    const double end = f.lines.front().atMono / 1000.0;
    spans.emplace_back(end - ms / 1000.0, end);
    ++o.upgraded;
    o.cpuSeconds += f.cpuMs / 1000.0;
    o.rssKiB = std::max(o.rssKiB, f.maxRssKiB);
    if (firstSpawn < 0 || children[i].startedMono < firstSpawn) firstSpawn = children[i].startedMono;
    lastEnd = std::max(lastEnd, f.lines.front().atMono);
  }
  o.exitCode = o.upgraded == r.devices ? 0 : 1;
  o.uploads = uploadFigures(spans, r.wave);
  o.wallMs = firstSpawn >= 0 ? lastEnd - firstSpawn : -1;
  if (cpuBefore >= 0 && cpuAfter >= 0 && o.wallMs > 0) {
    o.simCpuSeconds = cpuAfter - cpuBefore;
    o.simCpuPercent = 100.0 * o.simCpuSeconds / (o.wallMs / 1000.0);
  }
  return o;
}

void printOutcome(const Run& r, const Outcome& o) {
  if (r.minimal)
    std::printf("  %-20s %3d client(s): .bin upload median %.2f s, longest %.2f s, span %.2f s  ok %d", r.name.c_str(),
                r.devices, o.uploads.median, o.uploads.longest, o.uploads.waveSpan, o.upgraded);
  else
    std::printf("  %-20s %3d device(s): %8.1f s  exit %d  upgraded %d  peak RSS %ld KiB", r.name.c_str(), r.devices,
                o.wallMs / 1000, o.exitCode, o.upgraded, o.rssKiB);
  std::printf("  CPU %.2f s (%.1f us/chunk)  simulator CPU %.2f s (%.1f us/chunk, %.1f %%)\n%s", o.cpuSeconds,
              perChunkUs(o.cpuSeconds, r.devices), o.simCpuSeconds, perChunkUs(o.simCpuSeconds, r.devices),
              o.simCpuPercent, o.breakdown.c_str());
  std::fflush(stdout);
}

// The lab's floor against the program's measured ratio, for one round or the summary: a
// fleet run takes `waves` single runs at best; each full wave of uploads adds what N
// minimal uploads at once take beyond one alone (a last, small wave is taken as alone).
struct Floor {
  double floor = -1, measured = -1;
};

Floor floorRatio(double singleMs, double aloneS, double spanS, double fleetMs, int waves, int fullWaves) {
  Floor f;
  if (singleMs <= 0 || aloneS < 0 || spanS < 0 || fleetMs <= 0) return f;
  const double base = waves * singleMs;
  f.floor = (base + fullWaves * (spanS - aloneS) * 1000) / base;
  f.measured = fleetMs / base;
  return f;
}

using Counted = std::map<std::string, std::vector<Outcome>>;

// The counted outcomes of `name` mapped to one figure.
template <typename F>
std::vector<double> figures(const Counted& c, const std::string& name, F pick) {
  std::vector<double> out;
  const auto it = c.find(name);
  if (it == c.end()) return out;
  for (const Outcome& o : it->second)
    if (pick(o) >= 0) out.push_back(pick(o));
  return out;
}

double wallOf(const Outcome& o) { return o.wallMs; }

void printFloorLine(const char* label, const Outcome& program, const Outcome& minimal, const Floor& f) {
  std::printf("  %s: program upload median %.2f s, span %.2f s | minimal clients median %.2f s, span %.2f s | "
              "floor ratio %.2f, program's ratio %.2f\n",
              label, program.uploads.waveMedian, program.uploads.waveSpan, minimal.uploads.waveMedian,
              minimal.uploads.waveSpan, f.floor, f.measured);
}

// The floor of one round, from the outcomes of its runs (only runs that counted).
void printRoundFloor(const std::map<std::string, Outcome>& round) {
  auto has = [&round](const char* name) { return round.count(name) > 0; };
  if (!has(kSingle) || !has(kMinimalAlone)) return;
  const double single = round.at(kSingle).wallMs, alone = round.at(kMinimalAlone).uploads.median;
  if (has(kMinimal50) && has(kFleet50))
    printFloorLine("50 at once", round.at(kFleet50), round.at(kMinimal50),
                   floorRatio(single, alone, round.at(kMinimal50).uploads.waveSpan, round.at(kFleet50).wallMs, 1, 1));
  if (has(kMinimal64) && has(kFleet200))
    printFloorLine("64 at once", round.at(kFleet200), round.at(kMinimal64),
                   floorRatio(single, alone, round.at(kMinimal64).uploads.waveSpan, round.at(kFleet200).wallMs,
                              kBigWaves, kBigFullWaves));
}

void printTable(const std::vector<Run>& runs, const Counted& c, int rounds) {
  const double single = minimum(figures(c, kSingle, wallOf));
  std::printf("\nSummary of %d round(s)        wall min   median   ratio to single (min)   peak RSS max   CPU/chunk "
              "(median)   simulator CPU/chunk (median)\n",
              rounds);
  for (const Run& r : runs) {
    const std::vector<double> w = figures(c, r.name, wallOf);
    const double ratio = !r.minimal && single > 0 && minimum(w) > 0 ? minimum(w) / single : -1;
    std::printf("  %-26s %9.1f s %7.1f s   %8.2f               %8.0f KiB   %6.1f us", r.name.c_str(), minimum(w) / 1000,
                median(w) / 1000, ratio, maximum(figures(c, r.name, [](const Outcome& o) { return double(o.rssKiB); })),
                median(figures(c, r.name, [&r](const Outcome& o) { return perChunkUs(o.cpuSeconds, r.devices); })));
    std::printf("            %6.1f us\n",
                median(figures(c, r.name, [&r](const Outcome& o) { return perChunkUs(o.simCpuSeconds, r.devices); })));
  }
}

void printUploads(const Counted& c) {
  auto waveMedian = [](const Outcome& o) { return o.uploads.waveMedian; };
  auto waveSpan = [](const Outcome& o) { return o.uploads.waveSpan; };
  std::printf("\nUploads at once (median over rounds)   program median   span     minimal clients median   span\n"
              "  (the program's hold one 500 ms engine step before the connect)\n");
  const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> rows = {
      {"1 (fleet 1 / minimal alone)", {kFleet1, kMinimalAlone}},
      {"50 (fleet 50 / 50 minimal)", {kFleet50, kMinimal50}},
      {"64 (fleet 200's first wave / 64 min.)", {kFleet200, kMinimal64}}};
  for (const auto& [label, names] : rows)
    std::printf("  %-38s %7.2f s   %6.2f s   %7.2f s               %6.2f s\n", label,
                median(figures(c, names.first, waveMedian)), median(figures(c, names.first, waveSpan)),
                median(figures(c, names.second, waveMedian)), median(figures(c, names.second, waveSpan)));
}

void printTargets(const Counted& c, const std::vector<Run>& runs) {
  const double single = minimum(figures(c, kSingle, wallOf));
  const double alone = median(figures(c, kMinimalAlone, [](const Outcome& o) { return o.uploads.median; }));
  auto span = [](const Outcome& o) { return o.uploads.waveSpan; };
  const double fleet50 = minimum(figures(c, kFleet50, wallOf)), fleet200 = minimum(figures(c, kFleet200, wallOf));
  const Floor f50 = floorRatio(single, alone, median(figures(c, kMinimal50, span)), fleet50, 1, 1);
  const Floor f200 = floorRatio(single, alone, median(figures(c, kMinimal64, span)), fleet200, kBigWaves, kBigFullWaves);
  std::printf("\nThe lab's floor: (W x single + F x (span of N minimal uploads at once - one alone)) / (W x single),\n"
              "W waves of devices, F of them full (min single, medians of the spans); the program: min wall / (W x min "
              "single)\n"
              "  50 devices, --jobs 50 (W 1, F 1, N 50):    floor %.2f   program %.2f\n"
              "  200 devices, --jobs 64 (W %d, F %d, N 64):  floor %.2f   program %.2f\n",
              f50.floor, f50.measured, kBigWaves, kBigFullWaves, f200.floor, f200.measured);
  double rssMax = -1;
  for (const Run& r : runs)
    if (r.name != kSingle && !r.minimal)
      rssMax = std::max(rssMax, maximum(figures(c, r.name, [](const Outcome& o) { return double(o.rssKiB); })));
  const double bigRss = maximum(figures(c, kFleet200, [](const Outcome& o) { return double(o.rssKiB); }));
  std::printf("\nTargets: 50 devices with --jobs 50 within %.1fx one device: %.2f (%s); fleet peak RSS under %ld KiB: %.0f "
              "KiB (%s)\n",
              kTargetRatio50, f50.measured, f50.measured > 0 && f50.measured <= kTargetRatio50 ? "met" : "NOT met",
              kTargetRssKiB, rssMax, rssMax > 0 && rssMax < double(kTargetRssKiB) ? "met" : "NOT met");
  std::printf("         %d devices with --jobs %d within %.2fx %d single runs: %.2f (%s); its peak RSS under %ld KiB: "
              "%.0f KiB (%s)\n",
              kBigFleet, kBigJobs, kTargetRatio200, kBigWaves, f200.measured,
              f200.measured > 0 && f200.measured <= kTargetRatio200 ? "met" : "NOT met", kTargetRssKiB, bigRss,
              bigRss > 0 && bigRss < double(kTargetRssKiB) ? "met" : "NOT met");
}

int envInt(const char* name, int fallback) {
  const int value = qEnvironmentVariableIntValue(name);
  return value > 0 ? value : fallback;
}

std::vector<Run> benchRuns(const QString& dir, const std::string& bin) {
  const std::string device0 = orvane::test::labDeviceAddress(0).toStdString();
  return {
      {kSingle, 1, {"-IP", device0, "-B", bin}},
      {kMinimalAlone, 1, {}, 1, true},
      {kFleet1, 1, {"--fleet", targetsFile(dir, 1), "-B", bin, "--json"}},
      {"fleet 10", 10, {"--fleet", targetsFile(dir, 10), "-B", bin, "--json"}, 8},
      {kMinimal50, kMidFleet, {}, kMidFleet, true},
      {kFleet50, kMidFleet, {"--fleet", targetsFile(dir, kMidFleet), "-B", bin, "--json", "--jobs", "50"}, kMidFleet},
      {kMinimal64, kBigJobs, {}, kBigJobs, true},
      {kFleet200, kBigFleet,
       {"--fleet", targetsFile(dir, kBigFleet), "-B", bin, "--json", "--jobs", std::to_string(kBigJobs)}, kBigJobs},
  };
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!orvane::test::inLab()) {
    std::fprintf(stderr, "fleet_bench: run me through scripts/bench-fleet (inside a network lab)\n");
    return 77;
  }
  const int rounds = envInt("FLEET_BENCH_ROUNDS", 1);
  orvane::test::TempHome home;
  if (!home.isValid()) return 1;
  const QString dir = home.tempPath();
  Setup s;
  // The simulator's default device: type 1.1, firmware 1.0; the file carries 1.2.
  s.bin = writeFile(dir, QStringLiteral("fw.bin"), benchFirmware(kBinSize, 0x00010001, 0x00010002));
  s.program = orvane::test::builtProgram().toStdString();
  s.minimal = orvane::test::builtProgram(QStringLiteral("minimal_client")).toStdString();
  s.err = dir.toStdString() + "/stderr.txt";
  s.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home.homePath().toStdString(), "TMPDIR=" + dir.toStdString(),
           "XDG_RUNTIME_DIR=" + home.runtimePath().toStdString()};
  const std::vector<Run> runs = benchRuns(dir, s.bin);
  std::printf("Fleet benchmark: %s, shipped engine waits (15 s flashing wait), .bin of %d KiB (%d chunks), devices "
              "flash in %d ms, %d round(s)\n  wall time from posix_spawn to the end of the process; peak RSS and CPU: "
              "wait4; simulator CPU: its user+system time (/proc) during the run; per chunk: over every device's "
              "acknowledged chunks\n  a program's upload: from its \"bin-upload\" stage line to its \"readback\" line, "
              "which holds one engine step (500 ms) before the connect; a minimal client's: its own \"bin_ms\"\n\n",
              s.program.c_str(), kBinSize >> 10, kChunksPerUpload, kFlashTimeMs, rounds);
  Counted counted;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    std::map<std::string, Outcome> thisRound;
    for (const Run& r : runs) {
      const Outcome o = r.minimal ? runMinimal(r, s) : runProgram(r, s);
      printOutcome(r, o);
      if (o.exitCode != 0 || o.upgraded != r.devices) {
        std::printf("    (not counted: not every device was upgraded; see %s)\n", s.err.c_str());
        continue;
      }
      counted[r.name].push_back(o);
      thisRound[r.name] = o;
    }
    printRoundFloor(thisRound);
  }
  printTable(runs, counted, rounds);
  printUploads(counted);
  printTargets(counted, runs);
  return 0;
}
