// orvane-devsim: plays Orvane network devices and their I2C devices for tests and manual
// runs inside a lab network namespace (tests/lab/netlab). See sim/README.md.
// With --make-firmware it writes a sample .bin, .bi2 or .web file instead and ends.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <tuple>
#include <utility>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/SimConfig.h"
#include "sim/SimFirmware.h"
#include "sim/SimRecord.h"
#include "sim/SimServer.h"

namespace {

// Filled by socketpair in main before the handlers are installed; onSignal writes to the second
// end, and the event loop watches the first.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte with write(2), which may be called there. The
// byte's value is never read; only the read end becoming readable matters. A failed write is
// ignored.
void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// A thousand devices with a few connections each need more descriptors than the default.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Lifts the soft limit up to the hard limit. Nothing changes if getrlimit fails or the soft
  // limit already equals the hard one, and a failing setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Prefixes the message with the program name on standard error and returns exit code 2, so callers
// can end with return fail(...).
int fail(const QString& message) {
  std::fprintf(stderr, "orvane-devsim: %s\n", message.toLocal8Bit().constData());
  return 2;
}

// The --make-firmware options, grouped so that main can register them all and refuse each one when
// --make-firmware is absent. Because min-firmware and size have defaults, parser.value gives "0.0"
// or "64K" for them when they are not given.
struct MakeOptions {
  QCommandLineOption make{QStringLiteral("make-firmware"), QStringLiteral("Write a sample firmware file (.bin, .bi2 or .web) and end.")};
  QCommandLineOption type{QStringLiteral("type"), QStringLiteral("Device type of the file, e.g. 1.3."), QStringLiteral("major.minor")};
  QCommandLineOption version{QStringLiteral("version"), QStringLiteral("New firmware version, e.g. 3.11."), QStringLiteral("major.minor")};
  QCommandLineOption minFirmware{QStringLiteral("min-firmware"), QStringLiteral("Lowest firmware the device must run (default 0.0)."),
                                 QStringLiteral("major.minor"), QStringLiteral("0.0")};
  QCommandLineOption minHardware{QStringLiteral("min-hardware"), QStringLiteral("Lowest hardware version accepted (default: any)."), QStringLiteral("major.minor")};
  QCommandLineOption maxHardware{QStringLiteral("max-hardware"), QStringLiteral("Highest hardware version accepted (default: any)."), QStringLiteral("major.minor")};
  QCommandLineOption size{QStringLiteral("size"), QStringLiteral("File size: bytes, or with K or M (default 64K)."), QStringLiteral("size"),
                          QStringLiteral("64K")};
};

// --make-firmware [options] OUT: the kind comes from OUT's extension.
int makeFirmware(const QCommandLineParser& parser, const MakeOptions& o) {
  using namespace orvane::sim;
  const QStringList outputs = parser.positionalArguments();
  // Exactly one positional argument is accepted. Zero or two or more are refused before anything
  // is parsed.
  if (outputs.size() != 1) return fail(QStringLiteral("--make-firmware needs one output file (NAME.bin, NAME.bi2 or NAME.web)"));
  const QString path = outputs.front();
  // The kind comes only from the extension, so any other name yields nullopt and is refused.
  const std::optional<SampleKind> kind = sampleKindOfPath(path);
  if (!kind) return fail(QStringLiteral("%1: the name must end in .bin, .bi2 or .web").arg(path));
  SampleFirmware sample;
  sample.kind = *kind;
  // Without --size this parses the default "64K".
  const std::optional<qint64> size = parseSampleSize(parser.value(o.size));
  if (!size) return fail(QStringLiteral("--size %1: give bytes, or a number with K or M").arg(parser.value(o.size)));
  sample.size = *size;
  // Each version option once, as major.minor; the .web file carries none of them.
  for (auto [option, field, required] : {std::tuple{&o.type, &sample.type, true}, std::tuple{&o.version, &sample.version, true},
                                         std::tuple{&o.minFirmware, &sample.minFirmware, false}}) {
    // A .web file refuses every version option given on the command line, including min-firmware,
    // instead of silently ignoring it.
    if (sample.kind == SampleKind::Web) {
      if (parser.isSet(*option)) return fail(QStringLiteral("--%1: a .web file carries no identification block").arg(option->names().front()));
      continue;
    }
    // Only type and version are mandatory. An unset min-firmware still parses here, from its
    // default "0.0".
    if (required && !parser.isSet(*option)) return fail(QStringLiteral("--%1 is required for a .bin or .bi2 file").arg(option->names().front()));
    const std::optional<quint32> value = parseDottedVersion(parser.value(*option));
    if (!value) return fail(QStringLiteral("--%1 %2: give major.minor, e.g. 3.11").arg(option->names().front(), parser.value(*option)));
    *field = *value;
  }
  // The hardware bounds are optional. An unset one keeps the value it was given when
  // SampleFirmware was constructed.
  for (auto [option, bound] : {std::pair{&o.minHardware, &sample.minHardware}, std::pair{&o.maxHardware, &sample.maxHardware}}) {
    if (!parser.isSet(*option)) continue;
    if (sample.kind == SampleKind::Web) return fail(QStringLiteral("--%1: a .web file carries no identification block").arg(option->names().front()));
    *bound = parseDottedVersion(parser.value(*option));
    // The parse result is stored before it is checked, so a malformed text such as "2" or "x.y"
    // leaves nullopt in the bound and ends the run.
    if (!*bound) return fail(QStringLiteral("--%1 %2: give major.minor, e.g. 2.1").arg(option->names().front(), parser.value(*option)));
  }
  // Cross-checks the assembled sample as a whole. Any non-empty problem text ends with exit code 2
  // before a file is touched.
  if (const QString problem = sampleProblem(sample); !problem.isEmpty()) return fail(problem);

  // QSaveFile writes to a temporary file and replaces path only on commit, so a failure leaves any
  // existing file at path unchanged.
  QSaveFile out(path);
  // A write shorter than sample.size counts as a failure just like a failed open or commit.
  if (!out.open(QIODevice::WriteOnly) || out.write(makeSampleFirmware(sample)) != sample.size || !out.commit())
    return fail(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
  // Only on success does a description go to standard output, with exit code 0.
  std::printf("%s\n", describeSample(path, sample).toLocal8Bit().constData());
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("orvane-devsim"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Simulated Orvane devices; run only inside a lab network namespace."));
  parser.addHelpOption();
  const QCommandLineOption configOption(QStringLiteral("config"), QStringLiteral("Device configuration (JSON)."), QStringLiteral("file"));
  const QCommandLineOption recordOption(QStringLiteral("record"), QStringLiteral("Record file (JSON lines)."), QStringLiteral("file"));
  const QCommandLineOption readyOption(QStringLiteral("ready-file"), QStringLiteral("Created once every socket is bound."), QStringLiteral("file"));
  parser.addOptions({configOption, recordOption, readyOption});
  const MakeOptions makeOptions;
  parser.addOptions({makeOptions.make, makeOptions.type, makeOptions.version, makeOptions.minFirmware, makeOptions.minHardware,
                     makeOptions.maxHardware, makeOptions.size});
  parser.addPositionalArgument(QStringLiteral("out"), QStringLiteral("With --make-firmware: the file to write."), QStringLiteral("[OUT]"));
  parser.process(app);
  // The firmware mode is checked before --config is required, so it runs without any
  // configuration.
  if (parser.isSet(makeOptions.make)) return makeFirmware(parser, makeOptions);
  // In simulator mode every firmware option is an error, so a mistyped call is not ignored.
  for (const QCommandLineOption* option : {&makeOptions.type, &makeOptions.version, &makeOptions.minFirmware, &makeOptions.minHardware,
                                           &makeOptions.maxHardware, &makeOptions.size})
    if (parser.isSet(*option)) return fail(QStringLiteral("--%1 belongs to --make-firmware").arg(option->names().front()));
  if (!parser.positionalArguments().isEmpty())
    return fail(QStringLiteral("unexpected argument %1 (a file to write needs --make-firmware)").arg(parser.positionalArguments().front()));

  if (!parser.isSet(configOption)) return fail(QStringLiteral("--config is required"));
  QFile configFile(parser.value(configOption));
  if (!configFile.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("cannot read the configuration %1").arg(configFile.fileName()));
  // parseError is filled only when parsing fails. Valid JSON that is not an object is refused too,
  // with parseError reporting no error.
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(configFile.readAll(), &parseError);
  if (!doc.isObject())
    return fail(QStringLiteral("configuration %1 is not a JSON object: %2").arg(configFile.fileName(), parseError.errorString()));
  QList<orvane::sim::DeviceConfig> devices;
  QString error;
  if (!orvane::sim::parseConfig(doc.object(), devices, error))
    return fail(QStringLiteral("configuration %1: %2").arg(configFile.fileName(), error));

  // Done before the server opens its sockets, so the larger descriptor budget is in place when
  // they are created.
  raiseDescriptorLimit();
  orvane::sim::Recorder recorder;
  // The value is passed even when --record is absent; Recorder::open decides what an empty path
  // means.
  if (!recorder.open(parser.value(recordOption), error)) return fail(error);

  orvane::sim::SimServer server(devices, recorder);
  if (!server.start(error)) return fail(error);

  // SIGTERM and SIGINT end the event loop through a pipe, so that the record is closed cleanly.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return fail(QStringLiteral("cannot create the signal pipe"));
  // Readable only after onSignal has written, so quit runs inside the event loop and exec returns
  // normally. Destructors of server and recorder then run, which an abrupt termination would skip.
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  // sa_flags stay zero. The handlers are installed only after the pipe exists, so onSignal never
  // writes to -1; a signal arriving earlier keeps its default action.
  struct sigaction action{};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  // Written only after server.start succeeded and the signal handling is set up, so whoever waits
  // for this file can connect at once.
  if (parser.isSet(readyOption)) {
    QFile ready(parser.value(readyOption));
    if (!ready.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return fail(QStringLiteral("cannot create the ready file %1").arg(ready.fileName()));
    ready.write("ready\n");
  }
  // Flushed explicitly because standard output to a pipe is fully buffered and a waiting test
  // would otherwise not see the line.
  std::printf("ready\n");
  std::fflush(stdout);
  // The exit code is the event loop's; quit makes it 0.
  return app.exec();
}
