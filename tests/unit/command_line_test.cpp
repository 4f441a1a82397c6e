// The command line: the parser as a function (every option, refusal and consistency rule),
// then real runs of the upgrader with a temporary HOME and TMPDIR. Every real run here
// ends before a window opens (refused command lines, --help, --version): none of them can
// reach a network.

#include "app/RoVivazava.h"
#include "cli/HeadlessScan.h"
#include "cli/OptionTable.h"
#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "engine/FirmwareFile.h"
#include "support/GlobalStateGuard.h"
#include "support/EngineProbe.h"
#include "support/TempHome.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTime>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace command_line_test {

using orvane::test::filesMatching;
using orvane::test::GlobalStateGuard;
using orvane::test::ProgramRun;
using orvane::test::readFileBytes;
using orvane::test::TempHome;
using namespace Qt::StringLiterals;

namespace {

// The executable directory given to every parser call here. A relative firmware value is joined to
// it, so "fw.bin" becomes "/opt/orvane/bin/fw.bin", while release-policy paths are joined to kCwd
// instead.
const QString kExeDir = QStringLiteral("/opt/orvane/bin");
// Neither directory exists: a relative file value stays in the executable's directory.
const QString kCwd = QStringLiteral("/nonexistent/work");
// Common start of the entries for a batch request that lacks a partner option; each case appends
// the pairing that was broken, e.g. " -I2CA must be used with -B2 !".
const QString kNotEnough = QStringLiteral("Not enough parameters for batch mode !");

// Decodes each C string as UTF-8, so the tables can list arguments as brace lists of literals.
QStringList args(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* a : list) out.append(QString::fromUtf8(a));
  return out;
}

// Keeps only the entries' texts; their line values are checked separately, in
// EntriesKeepTheirLineNumbers and by expectRefusals.
QStringList texts(const CommandLineOutcome& o) {
  QStringList out;
  for (const auto& m : o.messages) out.append(m.text);
  return out;
}

// No argument at all opens the window. No entry is made, the selection keeps its initial string
// values, errors go to the file alone and there are no general outputs.
TEST(ParseCommandLine, NoArgumentsIsInteractiveWithInitialSelection) {
  const CommandLineOutcome o = parseCommandLine({}, kExeDir, kCwd);
  EXPECT_EQ(o.result, CommandLineResult::Interactive);
  EXPECT_TRUE(o.messages.isEmpty());
  EXPECT_EQ(o.selection.IPAddress, QStringLiteral("0"));
  EXPECT_EQ(o.selection.I2CAddress, QStringLiteral("-1"));
  EXPECT_EQ(o.selection.BinFileName, QStringLiteral("0"));
  EXPECT_EQ(o.selection.Bi2FileName, QStringLiteral("0"));
  EXPECT_EQ(o.selection.WebFileName, QStringLiteral("0"));
  EXPECT_FALSE(o.selection.BatchMode);
  EXPECT_EQ(o.errorOutputs, LogToFile);
  EXPECT_EQ(o.generalOutputs, 0);
}

// One parser case: messages are the log entries' texts in order, terminal the lines for standard
// error, each compared as a whole list.
struct OutcomeCase {
  QStringList arguments;
  CommandLineResult result;
  QStringList messages;
  QStringList terminal;  // the lines for standard error, in order
};

// Besides the listed fields, every case also checks that BatchMode is on exactly when the result
// is Batch, so no refused or interactive command line leaves it on.
void expectOutcomes(const QList<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) {
    const CommandLineOutcome o = parseCommandLine(c.arguments, kExeDir, kCwd);
    const std::string what = c.arguments.join(u' ').toStdString();
    EXPECT_EQ(o.result, c.result) << what;
    EXPECT_EQ(texts(o), c.messages) << what;
    EXPECT_EQ(terminalLines(o), c.terminal) << what;
    EXPECT_EQ(o.selection.BatchMode, c.result == CommandLineResult::Batch) << what;
  }
}

const QString kIpExpected = QStringLiteral("an IPv4 address (four decimal numbers 0 to 255, e.g. 10.77.1.1)");

// Bare words without any option only warn and keep the window ("x", " y z "), while the same kind
// of word after a complete batch request refuses it. Standard error does not follow argument
// order: for " -debugmsg ", "x" the warning for x comes first, while the entries keep argument
// order.
TEST(ParseCommandLine, Outcomes) {
  using R = CommandLineResult;
  expectOutcomes({
      {args({"-DebugMsg"}), R::Interactive, {}, {}},
      {args({"-NoLogFile"}), R::Interactive, {}, {}},
      {args({"  -DebugMsg\t"}), R::Interactive, {}, {}},  // trimmed before comparison
      // An option typed in another case keeps its entry and refuses the command line.
      {args({"-ip"}), R::Refused, {QStringLiteral("Bad executable argument\t-ip")},
       {u"orvane-upgrader: -ip: unknown option; options are case-sensitive (did you mean -IP?)"_s}},
      {args({" -debugmsg ", "x"}), R::Refused,
       {QStringLiteral("Bad executable argument\t-debugmsg"), QStringLiteral("Bad executable argument\tx")},
       {u"orvane-upgrader: warning: unknown argument \"x\" ignored (see --help)"_s,
        u"orvane-upgrader: -debugmsg: unknown option; options are case-sensitive (did you mean -DebugMsg?)"_s}},
      {args({"x", " y z "}), R::Interactive,
       {QStringLiteral("Bad executable argument\tx"), QStringLiteral("Bad executable argument\ty z")},
       {u"orvane-upgrader: warning: unknown argument \"x\" ignored (see --help)"_s,
        u"orvane-upgrader: warning: unknown argument \"y z\" ignored (see --help)"_s}},
      {args({"-IP", "192.168.16.100"}), R::Refused,
       {kNotEnough + QStringLiteral(" -IP must be used with -B and/or -B2 and/or -W !")},
       {u"orvane-upgrader: -IP needs at least one file: -B, -W or -B2 with -I2CA"_s}},
      {args({"-B", "fw.bin"}), R::Refused, {kNotEnough + QStringLiteral(" -B and/or -B2 and/or -W must be used with -IP !")},
       {u"orvane-upgrader: -B needs -IP ADDRESS: the IPv4 address of the network device"_s}},
      {args({"-W", "site.web", "-I2CA", "8"}), R::Refused,
       {kNotEnough + QStringLiteral(" -B and/or -B2 and/or -W must be used with -IP !")},
       {u"orvane-upgrader: -W needs -IP ADDRESS: the IPv4 address of the network device"_s}},
      {args({"-IP", "192.168.16.100", "-B2", "i2c.bi2"}), R::Refused,
       {kNotEnough + QStringLiteral(" -I2CA must be used with -B2 !")},
       {u"orvane-upgrader: -B2 needs -I2CA ADDRESS: the decimal I2C address of the device, 8 to 119"_s}},
      {args({"-IP", "192.168.16.100", "-B", "fw.bin", "-I2CA", "20"}), R::Refused,
       {kNotEnough + QStringLiteral(" -I2CA must be used with -B2 !")},
       {u"orvane-upgrader: -I2CA needs -B2 FILE: the .bi2 firmware file of the I2C device"_s}},
      {args({"-IP", "192.168.16.100", "-B", "fw.bin"}), R::Batch,
       {QStringLiteral("Batch mode started on IP 192.168.16.100")}, {}},
      {args({"-IP", " 10.77.1.1 ", "-B2", "i2c.bi2", "-I2CA", "8"}), R::Batch,
       {QStringLiteral("Batch mode started on IP 10.77.1.1")}, {}},
      {args({"-IP", "10.77.1.1", "-W", "a.web", "-B2", "i2c.bi2", "-I2CA", "119", "-B", "fw.bin"}), R::Batch,
       {QStringLiteral("Batch mode started on IP 10.77.1.1")}, {}},
      // An unknown argument refuses a run for scripts, with the closest option: no batch starts.
      {args({"-IPx", "-IP", "10.77.1.1", "-B", "fw.bin"}), R::Refused,
       {QStringLiteral("Bad executable argument\t-IPx")},
       {u"orvane-upgrader: unknown option -IPx; did you mean -IP?"_s}},
      {args({"-IP", "10.77.1.18", "-B", "meter-3.11.bin", "--no-downgrad"}), R::Refused,
       {QStringLiteral("Bad executable argument\t--no-downgrad")},
       {u"orvane-upgrader: unknown option --no-downgrad; did you mean --no-downgrade?"_s}},
      {args({"--fleet", "targets.txt", "-B", "fw.bin", "--chek"}), R::Refused,
       {QStringLiteral("Bad executable argument\t--chek")},
       {u"orvane-upgrader: unknown option --chek; did you mean --check?"_s}},
      {args({"--history", "--frobnicate"}), R::Refused, {QStringLiteral("Bad executable argument\t--frobnicate")},
       {u"orvane-upgrader: unknown option --frobnicate (see --help)"_s}},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "web.web"}), R::Refused,
       {QStringLiteral("Bad executable argument\tweb.web")},
       {u"orvane-upgrader: unexpected argument \"web.web\": not an option or an option's value (see --help)"_s}},
      // A beginning of an option is that option.
      {args({"--json", "--no-down"}), R::Refused, {QStringLiteral("Bad executable argument\t--no-down")},
       {u"orvane-upgrader: unknown option --no-down; did you mean --no-downgrade?"_s}},
      // A case variant refuses even a complete batch request: no batch starts.
      {args({"-Ip", "-IP", "10.77.1.1", "-B", "fw.bin"}), R::Refused, {QStringLiteral("Bad executable argument\t-Ip")},
       {u"orvane-upgrader: -Ip: unknown option; options are case-sensitive (did you mean -IP?)"_s}},
  });
}

// -IP takes the next argument as its value even when it looks like an option, so "-IP -B fw.bin"
// refuses "-B" as an address. A repeated value option gives the same text as its entry and as its
// line.
TEST(ParseCommandLine, AddressRefusals) {
  using R = CommandLineResult;
  expectOutcomes({
      // -IP checks: the program ends at the first refusal, later arguments are not read.
      {args({"-x", "-IP", "192.168.1", "-y"}), R::Refused,
       {QStringLiteral("Bad executable argument\t-x"), QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: unknown option -x (see --help)"_s, u"orvane-upgrader: -IP 192.168.1: not "_s + kIpExpected}},
      // Addresses that are never a device's own, and a second -IP.
      {args({"-IP", "0.0.0.0", "-B", "fw.bin"}), R::Refused, {QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: -IP 0.0.0.0: not a device's address (1.0.0.0 to 223.255.255.255, no broadcast or multicast)"_s}},
      {args({"-IP", "255.255.255.255", "-B", "fw.bin"}), R::Refused, {QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: -IP 255.255.255.255: not a device's address (1.0.0.0 to 223.255.255.255, no broadcast or multicast)"_s}},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "-IP", "10.77.1.2"}), R::Refused,
       {QStringLiteral("-IP is given twice: give it once")}, {u"orvane-upgrader: -IP is given twice: give it once"_s}},
      {args({"-IP", "10.77.1.1", "-B", "a.bin", "-B", "b.bin"}), R::Refused,
       {QStringLiteral("-B is given twice: give it once")}, {u"orvane-upgrader: -B is given twice: give it once"_s}},
      {args({"-IP"}), R::Refused, {QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: -IP needs "_s + kIpExpected}},
      {args({"-IP", "-B", "fw.bin"}), R::Refused, {QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: -IP -B: not "_s + kIpExpected}},
      {args({"-IP", "192.168.1.256", "-B", "fw.bin"}), R::Refused, {QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: -IP 192.168.1.256: not "_s + kIpExpected}},
      // A case variant does not stop parsing either: a later refusal adds its own line.
      {args({"-ip", "-IP", "10.77.1.256"}), R::Refused,
       {QStringLiteral("Bad executable argument\t-ip"), QStringLiteral("Invalid IP address with -IP !")},
       {u"orvane-upgrader: -ip: unknown option; options are case-sensitive (did you mean -IP?)"_s,
        u"orvane-upgrader: -IP 10.77.1.256: not "_s + kIpExpected}},
  });
}

// Every entry keeps the line number it has always been logged under.
TEST(ParseCommandLine, EntriesKeepTheirLineNumbers) {
  // Each case names the line value its last entry must carry. Cases share values: an unrecognised
  // word ("bogus") and a wrong-case option ("-nologfile") both give 120, and the script options'
  // refusals, such as "--json" alone, give 141.
  const std::pair<QStringList, int> cases[] = {
      {args({"-IP", "1.2.3.x"}), 107},
      {args({"-I2CA", "7"}), 107},
      {args({"-B", "fw.bin"}), 132},
      {args({"-IP", "10.77.1.1"}), 133},
      {args({"-IP", "10.77.1.1", "-B2", "i.bi2"}), 134},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin"}), 138},
      {args({"bogus"}), 120},
      {args({"-nologfile"}), 120},
      {args({"--json"}), 141},
  };
  // Only the last entry is checked, since a refusal may follow entries made for earlier arguments.
  for (const auto& [arguments, line] : cases) {
    const CommandLineOutcome o = parseCommandLine(arguments, kExeDir, kCwd);
    ASSERT_FALSE(o.messages.isEmpty()) << arguments.join(u' ').toStdString();
    EXPECT_EQ(o.messages.last().line, line) << arguments.join(u' ').toStdString();
  }
}

// Besides the line value, a bad address alone must give exactly one entry, with no bad-argument
// entry before it.
TEST(ParseCommandLine, InvalidIpRefusalIsLoggedUnderLine107) {
  const CommandLineOutcome o = parseCommandLine(args({"-IP", "1.2.3.x"}), kExeDir, kCwd);
  ASSERT_EQ(o.messages.size(), 1);
  EXPECT_EQ(o.messages[0].line, 107);
}

// Accepted values lie from 8 to 119, in decimal only, with surrounding blanks trimmed and leading
// zeros allowed. Signs, hex, inner blanks, empty text and a value too large for an int are
// refused.
TEST(ParseCommandLine, I2cAddressRange) {
  const std::pair<const char*, bool> cases[] = {
      {"8", true},   {"119", true}, {"64", true},  {" 20 ", true}, {"7", false},   {"120", false}, {"0", false},
      {"-8", false}, {"+8", false}, {"0x10", false}, {"1 0", false}, {"abc", false}, {"", false},   {"08", true},
      {"99999999999", false},
  };
  for (const auto& [value, ok] : cases) {
    const CommandLineOutcome o = parseCommandLine(
        QStringList{QStringLiteral("-IP"), QStringLiteral("10.77.1.1"), QStringLiteral("-B2"), QStringLiteral("i.bi2"),
                    QStringLiteral("-I2CA"), QString::fromUtf8(value)},
        kExeDir, kCwd);
    EXPECT_EQ(o.result, ok ? CommandLineResult::Batch : CommandLineResult::Refused) << '"' << value << '"';
    if (ok) {
      // The stored address is the value read back as a number, so "08" is kept as "8" and " 20 "
      // as "20".
      EXPECT_EQ(o.selection.I2CAddress, QString::number(QString::fromUtf8(value).trimmed().toInt()));
    } else {
      // Each refused value gives this single entry and nothing else.
      EXPECT_EQ(texts(o), QStringList{QStringLiteral("Invalid I2C address with -I2CA !")}) << '"' << value << '"';
    }
  }
  // "-I2CA" as the last argument takes an empty value: refused.
  EXPECT_EQ(parseCommandLine(args({"-I2CA"}), kExeDir, kCwd).result, CommandLineResult::Refused);
}

// Values are trimmed before they are resolved: " fw.bin " becomes "/opt/orvane/bin/fw.bin", and
// "sub/i2c.bi2" keeps its subfolder under the same directory.
TEST(ParseCommandLine, FileValuesAndSelection) {
  const CommandLineOutcome o = parseCommandLine(
      args({"-IP", "192.168.16.100", "-B", " fw.bin ", "-W", "/data/site.web", "-B2", "sub/i2c.bi2", "-I2CA", "42"}),
      kExeDir, kCwd);
  ASSERT_EQ(o.result, CommandLineResult::Batch);
  EXPECT_EQ(o.selection.IPAddress, QStringLiteral("192.168.16.100"));
  EXPECT_EQ(o.selection.BinFileName, QStringLiteral("/opt/orvane/bin/fw.bin"));
  EXPECT_EQ(o.selection.WebFileName, QStringLiteral("/data/site.web"));  // absolute: used as it is
  EXPECT_EQ(o.selection.Bi2FileName, QStringLiteral("/opt/orvane/bin/sub/i2c.bi2"));
  EXPECT_EQ(o.selection.I2CAddress, QStringLiteral("42"));

  // "-B" as the last argument names the executable's directory itself.
  const CommandLineOutcome last = parseCommandLine(args({"-IP", "192.168.16.100", "-B"}), kExeDir, kCwd);
  EXPECT_EQ(last.result, CommandLineResult::Batch);
  // The missing value is empty, and joining it to the directory leaves a trailing slash; the
  // parser itself still accepts the batch.
  EXPECT_EQ(last.selection.BinFileName, QStringLiteral("/opt/orvane/bin/"));
}

// File names are bytes: one that is not valid UTF-8 (here with the byte 0xE9, "é" in
// Latin-1, in the file's and in the executable directory's name) goes from the argument
// bytes through the parser to the loader unchanged, absolute or taken from the
// executable's directory.
TEST(CommandLineFileNames, NamesThatAreNotUtf8StayByteExact) {
  // The directory and the file are made with POSIX calls on raw bytes, so the names on disk are
  // exactly the bytes given.
  QTemporaryDir temporary;
  ASSERT_TRUE(temporary.isValid());
  const QByteArray exeDir = QFile::encodeName(temporary.path()) + "/bin\xE9";
  ASSERT_EQ(::mkdir(exeDir.constData(), 0700), 0);
  const QByteArray file = exeDir + "/caf\xE9.bin";
  QByteArray content(16, '\0');
  // Content that loadFirmwareFile must accept as a .bin file; after loading it is compared byte
  // for byte.
  content += QByteArray("Orvane") + QByteArray::fromHex("000100010002000F00010005") + QByteArray(66, '\x5A');
  // O_EXCL fails on an existing name, so the test never writes through something already there.
  const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
  ::close(fd);

  // The same bytes are given once as an absolute path and once as a relative one; the relative
  // value must resolve against exeDir, whose name is itself not UTF-8.
  for (const QByteArray& value : {file, QByteArray("caf\xE9.bin")}) {
    SCOPED_TRACE(value.toStdString());
    QByteArray argument = value;
    // argumentsFromArgv takes a writable char* array like main's argv, so each argument is an
    // array of its own; the count 5 leaves out the closing null pointer.
    char program[] = "orvane-upgrader", ip[] = "-IP", address[] = "10.77.1.1", option[] = "-B";
    char* argv[] = {program, ip, address, option, argument.data(), nullptr};
    const CommandLineOutcome o = parseCommandLine(argumentsFromArgv(5, argv), orvane::decodeFileName(exeDir), kCwd);
    ASSERT_EQ(o.result, CommandLineResult::Batch);
    // Encoding the parsed name again must give back exactly the bytes on disk, for the relative
    // value too.
    EXPECT_EQ(orvane::encodeFileName(o.selection.BinFileName), file);
    const orvane::FirmwareLoad loaded = orvane::loadFirmwareFile(o.selection.BinFileName, orvane::FirmwareKind::Bin);
    ASSERT_TRUE(loaded.has_value()) << loaded.refusal().text.toStdString();
    EXPECT_EQ(loaded->content, content);
    EXPECT_EQ(orvane::encodeFileName(loaded->nameText), QByteArray("caf\xE9.bin"));
  }
}

// -DebugMsg adds the message box to the error outputs. -NoLogFile leaves both fields as they are
// without options: the file stays among the error outputs, and general outputs stay 0.
TEST(ParseCommandLine, LogOutputsFromOptions) {
  const CommandLineOutcome o = parseCommandLine(args({"-DebugMsg", "-NoLogFile"}), kExeDir, kCwd);
  EXPECT_EQ(o.errorOutputs, LogToFile | LogToMessageBox);
  EXPECT_EQ(o.generalOutputs, 0);
}

// ---- Options for scripts ---------------------------------------------------------------

TEST(ScriptOptionsParsing, ModesAndTheirOptions) {
  // Only json, check, verify, skipCurrent, noDowngrade, history, restartTimeoutS and since are
  // compared; the other fields of expected are ignored.
  struct Case {
    QStringList arguments;
    CommandLineResult result;
    ScriptOptions expected;  // the fields compared below
    QStringList messages;
  };
  using R = CommandLineResult;
  // Starts from a default ScriptOptions and lets the case change what it needs, so unmentioned
  // fields keep their defaults, such as the restart timeout of 60.
  auto with = [](auto set) {
    ScriptOptions o;
    set(o);
    return o;
  };
  const QString started = QStringLiteral("Batch mode started on IP 10.77.1.1");
  // Timeout values are trimmed and read as decimal with leading zeros allowed: " 1 " is 1 and
  // "0090" is 90. 1 and 3600 are the two ends of the accepted range.
  const QList<Case> cases = {
      {args({"-IP", "10.77.1.1", "-B", "fw.bin"}), R::Batch, {}, {started}},
      {args({"--json", "-IP", "10.77.1.1", "-B", "fw.bin"}), R::Batch, with([](auto& o) { o.json = true; }), {started}},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--skip-current", "--no-downgrade", "--restart-timeout", "120"}),
       R::Batch, with([](auto& o) { o.skipCurrent = o.noDowngrade = true;
         o.restartTimeoutS = 120; }), {started}},
      {args({"-IP", "10.77.1.1", "-W", "a.web", "--restart-timeout", " 1 "}), R::Batch,
       with([](auto& o) { o.restartTimeoutS = 1; }), {started}},
      {args({"-IP", "10.77.1.1", "-W", "a.web", "--restart-timeout", "3600"}), R::Batch,
       with([](auto& o) { o.restartTimeoutS = 3600; }), {started}},
      {args({"-IP", "10.77.1.1", "-W", "a.web", "--restart-timeout", "0090"}), R::Batch,
       with([](auto& o) { o.restartTimeoutS = 90; }), {started}},
      // A check or a verification is no batch upgrade: no batch entry, BatchMode stays off.
      {args({"--check", "-IP", "10.77.1.1", "-B", "fw.bin"}), R::Check, with([](auto& o) { o.check = true; }), {}},
      {args({"-IP", "10.77.1.1", "-B2", "i.bi2", "-I2CA", "8", "--check", "--json"}), R::Check,
       with([](auto& o) { o.check = o.json = true; }), {}},
      {args({"--check", "-B", "fw.bin", "-W", "a.web"}), R::FileCheck, with([](auto& o) { o.check = true; }), {}},
      {args({"--check", "-B2", "i.bi2"}), R::FileCheck, with([](auto& o) { o.check = true; }), {}},
      {args({"--verify", "-IP", "10.77.1.1", "-B", "fw.bin"}), R::Verify, with([](auto& o) { o.verify = true; }), {}},
      {args({"--verify", "--json", "-IP", "10.77.1.1", "-B", "fw.bin", "-B2", "i.bi2", "-I2CA", "119"}), R::Verify,
       with([](auto& o) { o.verify = o.json = true; }), {}},
      {args({"--history"}), R::History, with([](auto& o) { o.history = true; }), {}},
      {args({"--since", "2026-12-01", "--history", "--json"}), R::History,
       with([](auto& o) { o.history = o.json = true;
         o.since = QStringLiteral("2026-12-01"); }), {}},
      // The date is kept as it was given (trimmed); the history reads it.
      {args({"--history", "--since", " last week "}), R::History,
       with([](auto& o) { o.history = true;
         o.since = QStringLiteral("last week"); }), {}},
      {args({"-DebugMsg", "--history", "-NoLogFile"}), R::History, with([](auto& o) { o.history = true; }), {}},
  };
  // Accepted command lines never print to standard error, and only a Batch result sets BatchMode:
  // --check, --verify and --history leave it off and make no batch entry.
  for (const Case& c : cases) {
    const CommandLineOutcome o = parseCommandLine(c.arguments, kExeDir, kCwd);
    const std::string what = c.arguments.join(u' ').toStdString();
    EXPECT_EQ(o.result, c.result) << what;
    EXPECT_EQ(texts(o), c.messages) << what;
    EXPECT_TRUE(terminalLines(o).isEmpty()) << what;
    EXPECT_EQ(o.selection.BatchMode, c.result == R::Batch) << what;
    const ScriptOptions& got = o.script;
    const ScriptOptions& want = c.expected;
    EXPECT_EQ(std::tie(got.json, got.check, got.verify, got.skipCurrent, got.noDowngrade, got.history),
              std::tie(want.json, want.check, want.verify, want.skipCurrent, want.noDowngrade, want.history))
        << what;
    EXPECT_EQ(got.restartTimeoutS, want.restartTimeoutS) << what;
    EXPECT_EQ(got.since, want.since) << what;
  }
}

// A plain batch request sets none of the script flags; the restart timeout defaults to 60 s and no
// since value is kept.
TEST(ScriptOptionsParsing, TheDefaultsOfAPlainBatchRequest) {
  const CommandLineOutcome o = parseCommandLine(args({"-IP", "10.77.1.1", "-B", "fw.bin"}), kExeDir, kCwd);
  const ScriptOptions& s = o.script;
  EXPECT_FALSE(s.json || s.check || s.verify || s.skipCurrent || s.noDowngrade || s.history);
  EXPECT_EQ(s.restartTimeoutS, 60);
  EXPECT_TRUE(s.since.isEmpty());
}

// One set of safety options for both kinds of upgrade: the command line's choice, else the
// configuration's, else the run's own default (a batch run flashes, a fleet does not).
TEST(ScriptOptionsParsing, SafetyOptionsOverConfigurationOverDefaults) {
  // defaults stand for what the configuration files gave; the last two fields are the expected
  // effective choices.
  struct Case {
    QStringList arguments;
    RunDefaults defaults;
    bool skipCurrent, noDowngrade;
  };
  const QStringList batch = args({"-IP", "10.77.1.1", "-B", "fw.bin"});
  const QStringList fleet = args({"--fleet", "targets.txt", "-B", "fw.bin"});
  RunDefaults skipAndRefuse;
  skipAndRefuse.skipCurrent = skipAndRefuse.noDowngrade = true;
  RunDefaults flashAndAccept;
  flashAndAccept.skipCurrent = flashAndAccept.noDowngrade = false;
  // With no configuration, a batch flashes and accepts downgrades (false, false), while a fleet
  // skips current devices and refuses downgrades (true, true). An option on the command line wins
  // over the configuration, and an option not given leaves the configuration's value:
  // --allow-downgrade with skipAndRefuse gives true, false.
  const QList<Case> cases = {
      {batch, {}, false, false},
      {fleet, {}, true, true},
      {batch + args({"--skip-current", "--no-downgrade"}), {}, true, true},
      {fleet + args({"--force", "--allow-downgrade"}), {}, false, false},
      // The options of each kind are accepted by the other.
      {batch + args({"--force", "--allow-downgrade"}), skipAndRefuse, false, false},
      {fleet + args({"--skip-current", "--no-downgrade"}), flashAndAccept, true, true},
      {batch, skipAndRefuse, true, true},
      {fleet, flashAndAccept, false, false},
      {fleet + args({"--allow-downgrade"}), skipAndRefuse, true, false},
      // One option given twice is one choice.
      {batch + args({"--skip-current", "--skip-current"}), {}, true, false},
  };
  // A refusal here would hide the real failure, so its terminal lines are printed with the
  // assertion.
  for (const Case& c : cases) {
    const CommandLineOutcome o = parseCommandLine(c.arguments, kExeDir, kCwd, c.defaults);
    const std::string what = c.arguments.join(u' ').toStdString();
    ASSERT_NE(o.result, CommandLineResult::Refused) << what << terminalLines(o).join(u'\n').toStdString();
    EXPECT_EQ(o.script.skipCurrent, c.skipCurrent) << what;
    EXPECT_EQ(o.script.noDowngrade, c.noDowngrade) << what;
  }

  // Both options of a pair refuse the run, in either mode and order.
  for (const QStringList& base : {batch, fleet}) {
    for (const auto& [first, second] : {std::pair{"--force", "--skip-current"}, std::pair{"--skip-current", "--force"},
                                        std::pair{"--allow-downgrade", "--no-downgrade"}}) {
      const CommandLineOutcome o = parseCommandLine(base + args({first, second}), kExeDir, kCwd);
      // Picks the expected line: any pair that holds --force is the skip pair, the other is the
      // downgrade pair. The line names the two options in a fixed order, whichever came first.
      const bool skipPair = QLatin1String(first) == QLatin1String("--force") || QLatin1String(second) == QLatin1String("--force");
      EXPECT_EQ(o.result, CommandLineResult::Refused);
      EXPECT_EQ(terminalLines(o), QStringList{skipPair ? u"orvane-upgrader: --force and --skip-current cannot be used together: use one of them"_s
                                                       : u"orvane-upgrader: --allow-downgrade and --no-downgrade cannot be used together: use one of them"_s});
    }
  }

  // The configuration's jobs and restart timeout, under the command line's.
  RunDefaults numbers;
  // Numbers from the configuration fill what the command line leaves: --jobs 5 over jobs = 3 gives
  // 5, and --restart-timeout 30 over 300 gives 30.
  numbers.jobs = 3;
  numbers.restartTimeoutS = 300;
  EXPECT_EQ(parseCommandLine(fleet, kExeDir, kCwd, numbers).script.jobs, 3);
  EXPECT_EQ(parseCommandLine(fleet + args({"--jobs", "5"}), kExeDir, kCwd, numbers).script.jobs, 5);
  EXPECT_EQ(parseCommandLine(batch, kExeDir, kCwd, numbers).script.restartTimeoutS, 300);
  EXPECT_EQ(parseCommandLine(batch + args({"--restart-timeout", "30"}), kExeDir, kCwd, numbers).script.restartTimeoutS, 30);
}

// A run's settings: the command line's values over the configuration files', each option
// given named where its value came from; what the command line left alone keeps its file.
TEST(ScriptOptionsParsing, RunSettingsNameTheOptionOrTheFileThatSetEachValue) {
  // builtIn() followed by apply() gives the files' settings; readConfigurationText returns empty
  // text when the whole text is accepted.
  RunSettings files = RunSettings::builtIn();
  RunDefaults read;
  ASSERT_TRUE(readConfigurationText("jobs = 3\nprobe-jobs = 2\nskip-current = yes\n", u"/etc/cfg"_s, read).isEmpty());
  files.apply(read);
  const CommandLineOutcome o = parseCommandLine(
      args({"--fleet", "targets.txt", "-B", "fw.bin", "--jobs", "5", "--force", "--restart-timeout", "90"}), kExeDir,
      kCwd, read);
  ASSERT_EQ(o.result, CommandLineResult::Fleet);
  const RunSettings s = runSettingsOf(o, files);
  EXPECT_EQ(s.jobs, 5);
  EXPECT_EQ(s.probeJobs, 2);
  EXPECT_FALSE(s.skipCurrentFor(true));
  EXPECT_EQ(s.engine.restartTimeoutMs, 90000);
  // Each line is key = value with its origin: an option's name, or path:line of the file.
  // skip-current = yes from the file shows as no (--force), and the 90 s above became 90000 ms.
  EXPECT_EQ(s.originLines(), (QStringList{u"jobs = 5 (--jobs)"_s, u"probe-jobs = 2 (/etc/cfg:2)"_s,
                                          u"restart-timeout = 90 (--restart-timeout)"_s,
                                          u"skip-current = no (--force)"_s}));
  // --probe-jobs sets the probe's parallelism alone; --jobs the devices' alone.
  const RunSettings probe = runSettingsOf(
      parseCommandLine(args({"--fleet", "discover", "-B2", "m.bi2", "-I2CA", "80", "--probe-jobs", "16"}), kExeDir, kCwd),
      RunSettings::builtIn());
  // --probe-jobs 16 leaves jobs at the built-in fleet default.
  EXPECT_EQ(probe.probeJobs, 16);
  EXPECT_EQ(probe.jobs, kFleetJobsDefault);
}

// The release policy's options: a flag over the configuration's default, paths taken from
// the current directory, each value option once; --make-manifest alone.
TEST(ScriptOptionsParsing, ReleasePolicyOptions) {
  const QStringList batch = args({"-IP", "10.77.1.1", "-B", "fw.bin"});
  CommandLineOutcome o = parseCommandLine(batch + args({"--require-signature", "--manifest", "rel/release.json",
                                                         "--trusted-keys", "/srv/keys"}),
                                          kExeDir, kCwd);
  EXPECT_EQ(o.result, CommandLineResult::Batch);
  EXPECT_TRUE(o.script.requireSignature);
  // Release paths are joined to the current directory, not the executable's: "rel/release.json"
  // becomes kCwd + "/rel/release.json", and an absolute folder is kept as it is.
  EXPECT_EQ(o.script.manifest, kCwd + u"/rel/release.json"_s);
  EXPECT_EQ(o.script.trustedKeys, u"/srv/keys"_s);

  RunDefaults site;
  site.requireSignature = true;
  site.trustedKeys = u"/etc/site-keys"_s;
  o = parseCommandLine(batch, kExeDir, kCwd, site);
  EXPECT_TRUE(o.script.requireSignature);
  EXPECT_EQ(o.script.trustedKeys, u"/etc/site-keys"_s);
  // A relative --trusted-keys on the command line replaces the configuration's folder and is
  // joined to kCwd.
  EXPECT_EQ(parseCommandLine(batch + args({"--trusted-keys", "k"}), kExeDir, kCwd, site).script.trustedKeys,
            kCwd + u"/k"_s);
  // The window takes the policy too: the options alone open it.
  EXPECT_EQ(parseCommandLine(args({"--require-signature"}), kExeDir, kCwd).result, CommandLineResult::Interactive);

  const QStringList make = args({"--make-manifest", "release", "--product", "Orvane meter", "--channel", "beta"});
  o = parseCommandLine(make, kExeDir, kCwd);
  EXPECT_EQ(o.result, CommandLineResult::MakeManifest);
  EXPECT_EQ(o.script.makeManifest, kCwd + u"/release"_s);
  EXPECT_EQ(o.script.manifestProduct, u"Orvane meter"_s);
  EXPECT_EQ(o.script.manifestChannel, u"beta"_s);
  EXPECT_FALSE(o.script.manifestNotes.has_value());
  EXPECT_FALSE(o.script.manifestExpires.isValid());
  o = parseCommandLine(make + args({"--notes", "Fixes the relay", "--expires", "2031-02-03"}), kExeDir, kCwd);
  EXPECT_EQ(o.result, CommandLineResult::MakeManifest);
  EXPECT_EQ(o.script.manifestNotes, std::optional<QString>(u"Fixes the relay"_s));
  // A date alone is taken as midnight UTC; a full timestamp ending in Z keeps its time.
  EXPECT_EQ(o.script.manifestExpires, QDateTime(QDate(2031, 2, 3), QTime(0, 0), Qt::UTC));
  EXPECT_EQ(parseCommandLine(make + args({"--expires", "2031-02-03T10:20:30Z"}), kExeDir, kCwd).script.manifestExpires,
            QDateTime(QDate(2031, 2, 3), QTime(10, 20, 30), Qt::UTC));

  // Each refusal yields exactly one terminal line. The cases cover a missing value, a missing
  // partner option, an option outside its mode, a repeat and a misspelling.
  const struct {
    QStringList arguments;
    QString line;
  } refusals[] = {
      {args({"--make-manifest", "release", "-B", "fw.bin"}),
       u"orvane-upgrader: --make-manifest DIR takes no device, file or run option: it writes DIR/release.json from "
       "the files in DIR"_s},
      {args({"--make-manifest"}), u"orvane-upgrader: --make-manifest needs DIR: a folder"_s},
      // The product and channel are never guessed: the rollback guard counts each on its own.
      {args({"--make-manifest", "release"}),
       u"orvane-upgrader: --make-manifest DIR needs --product NAME and --channel NAME: the product and channel the "
       "release is for, e.g. --product \"Orvane meter\" --channel stable"_s},
      {args({"--make-manifest", "release", "--channel", "stable"}),
       u"orvane-upgrader: --make-manifest DIR needs --product NAME: the product and channel the release is for, e.g. "
       "--product \"Orvane meter\" --channel stable"_s},
      {args({"--make-manifest", "release", "--product", "meter"}),
       u"orvane-upgrader: --make-manifest DIR needs --channel NAME: the product and channel the release is for, e.g. "
       "--product \"Orvane meter\" --channel stable"_s},
      {args({"--make-manifest", "release", "--product", "", "--channel", "stable"}),
       u"orvane-upgrader: --product needs NAME: one line of 1 to 255 characters"_s},
      {make + args({"--expires", "next year"}),
       u"orvane-upgrader: --expires next year: not a date (2027-12-01, or 2027-12-01T10:00:00Z in UTC)"_s},
      {batch + args({"--product", "meter"}), u"orvane-upgrader: --product needs --make-manifest DIR"_s},
      {batch + args({"--manifest"}), u"orvane-upgrader: --manifest needs FILE: a release manifest"_s},
      {batch + args({"--trusted-keys", "a", "--trusted-keys", "b"}),
       u"orvane-upgrader: --trusted-keys is given twice: give it once"_s},
      {batch + args({"--require-signatures"}),
       u"orvane-upgrader: unknown option --require-signatures; did you mean --require-signature?"_s},
  };
  for (const auto& c : refusals) {
    o = parseCommandLine(c.arguments, kExeDir, kCwd);
    EXPECT_EQ(o.result, CommandLineResult::Refused) << c.arguments.join(' ').toStdString();
    EXPECT_EQ(terminalLines(o), QStringList{c.line}) << c.arguments.join(' ').toStdString();
  }
}

// A refused file's line on standard error: the operator's text, which check failed, the
// option a file of another kind goes with, the paths tried.
TEST(ScriptOptionsParsing, AFileRefusalNamesTheRightOption) {
  using orvane::FileRefusal;
  using orvane::FirmwareKind;
  // With a detail, refusalLine replaces the text's closing " !" or "." with a colon and the
  // detail, then adds the path tried; a .web or .bi2 file given to -B also names its own option.
  ScriptOptions options;
  const orvane::FirmwareRefusal web{FileRefusal::WrongExtension, u"Wrong file extension."_s,
                                    u"the name ends in .web, a .bin file is expected"_s};
  EXPECT_EQ(options.refusalLine(web, FirmwareKind::Bin, u"/fw/site.web"_s),
            u"Wrong file extension: the name ends in .web, a .bin file is expected; a .web file goes with -W "
            "(tried /fw/site.web)"_s);
  const orvane::FirmwareRefusal bi2{FileRefusal::WrongExtension, u"Wrong file extension."_s,
                                    u"the name ends in .bi2, a .bin file is expected"_s};
  EXPECT_EQ(options.refusalLine(bi2, FirmwareKind::Bin, u"/fw/sensor.bi2"_s),
            u"Wrong file extension: the name ends in .bi2, a .bin file is expected; a .bi2 file goes with -B2 "
            "(tried /fw/sensor.bi2)"_s);
  const orvane::FirmwareRefusal invalid{FileRefusal::Invalid, u"This file is not valid !"_s,
                                        u"the file has 12 bytes, fewer than the 34 that hold a firmware file's identification"_s};
  EXPECT_EQ(options.refusalLine(invalid, FirmwareKind::Bin, u"/fw/x.bin"_s),
            u"This file is not valid: the file has 12 bytes, fewer than the 34 that hold a firmware file's "
            "identification (tried /fw/x.bin)"_s);
  // Without a detail, the text stays whole; with binTried set, the tried list replaces the single
  // path given, in the order the paths were looked at.
  const orvane::FirmwareRefusal missing{FileRefusal::Missing, u"The *.bin file does not exist."_s, {}};
  options.binTried = QStringList{u"/exe/x.bin"_s, u"/cwd/x.bin"_s};
  EXPECT_EQ(options.refusalLine(missing, FirmwareKind::Bin, u"/exe/x.bin"_s),
            u"The *.bin file does not exist. (tried /exe/x.bin, /cwd/x.bin)"_s);
}

// Each refusal: one entry (its line and text) and one line for standard error that names
// the option and says what is expected.
struct RefusalCase {
  // The arguments, then the line value of the single entry, its text, and the standard error line
  // without the program-name prefix.
  QStringList arguments;
  int line;
  QString entry;  // empty: the same text as the line for standard error
  QString terminal;
};

// Every case must give exactly one entry and leave BatchMode off; the standard error line is the
// terminal text after "orvane-upgrader: ".
void expectRefusals(const QList<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    const CommandLineOutcome o = parseCommandLine(c.arguments, kExeDir, kCwd);
    const std::string what = c.arguments.join(u' ').toStdString();
    EXPECT_EQ(o.result, CommandLineResult::Refused) << what;
    EXPECT_FALSE(o.selection.BatchMode) << what;
    ASSERT_EQ(o.messages.size(), 1) << what;
    EXPECT_EQ(o.messages[0].line, c.line) << what;
    EXPECT_EQ(o.messages[0].text, c.entry.isEmpty() ? c.terminal : c.entry) << what;
    EXPECT_EQ(terminalLines(o), QStringList{QStringLiteral("orvane-upgrader: ") + c.terminal}) << what;
  }
}

// Shared tail of every refused --restart-timeout value; 1 and 3600 are accepted elsewhere, while 0
// and 3601 are refused here.
const QString kTimeoutExpected = QStringLiteral("a whole number of seconds from 1 to 3600");

TEST(ScriptOptionsParsing, RefusedValues) {
  // A unit suffix ("1m") or a sign ("-5") is refused like an out-of-range number. The address
  // refusals keep their older entry texts, while the script options' entries equal their terminal
  // lines.
  expectRefusals({
      {args({"-IP", "10.77.1.256"}), 107, QStringLiteral("Invalid IP address with -IP !"),
       QStringLiteral("-IP 10.77.1.256: not an IPv4 address (four decimal numbers 0 to 255, e.g. 10.77.1.1)")},
      {args({"-I2CA", "0x50"}), 107, QStringLiteral("Invalid I2C address with -I2CA !"),
       QStringLiteral("-I2CA 0x50: expected a decimal I2C address from 8 to 119")},
      {args({"-IP", "10.77.1.1", "-B2", "i.bi2", "-I2CA"}), 107, QStringLiteral("Invalid I2C address with -I2CA !"),
       QStringLiteral("-I2CA needs a decimal I2C address from 8 to 119")},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout", "0"}), 141, {},
       QStringLiteral("--restart-timeout 0: expected ") + kTimeoutExpected},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout", "3601"}), 141, {},
       QStringLiteral("--restart-timeout 3601: expected ") + kTimeoutExpected},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout", "-5"}), 141, {},
       QStringLiteral("--restart-timeout -5: expected ") + kTimeoutExpected},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout", "1m"}), 141, {},
       QStringLiteral("--restart-timeout 1m: expected ") + kTimeoutExpected},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout"}), 141, {},
       QStringLiteral("--restart-timeout needs ") + kTimeoutExpected},
      {args({"--history", "--since"}), 141, {}, QStringLiteral("--since needs a date, e.g. 2026-12-01")},
      // Control characters of a value do not break the line apart.
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout", "1\r2"}), 141, {},
       QStringLiteral("--restart-timeout 1?2: expected ") + kTimeoutExpected},
  });
}

// Most combination refusals share the line value 141. The two that break an older pairing rule
// keep that rule's values and entries (134 and 133), with the newer line on standard error.
TEST(ScriptOptionsParsing, RefusedCombinations) {
  const QString batchOnly = QStringLiteral(" needs a batch upgrade: -IP ADDRESS with -B, -W or -B2");
  const QString notEnoughFile = kNotEnough + QStringLiteral(" -IP must be used with -B and/or -B2 and/or -W !");
  // --history accepts only its own filters; any device, file, mode or run option beside it gets
  // this one line.
  const QString historyAlone = QStringLiteral("--history takes no device, file or other run option: only --since, --device, --result, --csv and --json");
  const QString verifyWeb =
      QStringLiteral("--verify with -W: a .web file has no version; verify -B and/or -B2 with -I2CA");
  expectRefusals({
      {args({"--check", "--verify", "-IP", "10.77.1.1", "-B", "fw.bin"}), 141, {},
       QStringLiteral("--check and --verify cannot be used together: use one of them")},
      {args({"--history", "-IP", "10.77.1.1"}), 141, {}, historyAlone},
      {args({"--history", "-B", "fw.bin"}), 141, {}, historyAlone},
      {args({"--history", "-I2CA", "8"}), 141, {}, historyAlone},
      {args({"--history", "--check"}), 141, {}, historyAlone},
      {args({"--verify", "--history"}), 141, {}, historyAlone},
      {args({"--history", "--restart-timeout", "30"}), 141, {}, historyAlone},
      {args({"--since", "2026-01-01"}), 141, {}, QStringLiteral("--since needs --history")},
      {args({"--targets", "t.txt"}), 141, {},
       QStringLiteral("--targets FILE goes with --scan: orvane-upgrader --scan --targets FILE")},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--targets", "t.txt"}), 141, {},
       QStringLiteral("--targets FILE goes with --scan: orvane-upgrader --scan --targets FILE")},
      {args({"--check", "-IP", "10.77.1.1", "-B", "fw.bin", "--skip-current"}), 141, {},
       QStringLiteral("--skip-current applies to a batch upgrade only, not to --check")},
      {args({"--verify", "-IP", "10.77.1.1", "-B", "fw.bin", "--no-downgrade"}), 141, {},
       QStringLiteral("--no-downgrade applies to a batch upgrade only, not to --verify")},
      {args({"--check", "-B", "fw.bin", "--restart-timeout", "30"}), 141, {},
       QStringLiteral("--restart-timeout applies to a batch upgrade only, not to --check")},
      {args({"--skip-current"}), 141, {}, QStringLiteral("--skip-current") + batchOnly},
      {args({"-DebugMsg", "--no-downgrade"}), 141, {}, QStringLiteral("--no-downgrade") + batchOnly},
      {args({"--restart-timeout", "30"}), 141, {}, QStringLiteral("--restart-timeout") + batchOnly},
      {args({"--json"}), 141, {},
       QStringLiteral("--json needs a run for scripts: -IP ADDRESS with -B, -W or -B2, --check, --verify or --history")},
      {args({"--verify", "-IP", "10.77.1.1", "-W", "a.web"}), 141, {}, verifyWeb},
      {args({"--verify", "-IP", "10.77.1.1", "-B", "fw.bin", "-W", "a.web"}), 141, {}, verifyWeb},
      {args({"--verify", "-B", "fw.bin"}), 141, {},
       QStringLiteral("--verify needs -IP ADDRESS: the network device to compare with")},
      {args({"--verify"}), 141, {}, QStringLiteral("--verify needs -IP ADDRESS: the network device to compare with")},
      {args({"--verify", "-IP", "10.77.1.1"}), 141, {},
       QStringLiteral("--verify needs -B FILE and/or -B2 FILE with -I2CA")},
      {args({"--verify", "-IP", "10.77.1.1", "-B2", "i.bi2"}), 134,
       kNotEnough + QStringLiteral(" -I2CA must be used with -B2 !"),
       QStringLiteral("-B2 needs -I2CA ADDRESS: the decimal I2C address of the device, 8 to 119")},
      {args({"--check"}), 141, {},
       QStringLiteral("--check needs at least one file: -B, -W or -B2 (with -IP ADDRESS to compare them with a device)")},
      {args({"--check", "-B2", "i.bi2", "-I2CA", "8"}), 141, {},
       QStringLiteral("-I2CA needs -IP ADDRESS; --check without -IP only reads the files")},
      {args({"--check", "-IP", "10.77.1.1"}), 133, notEnoughFile,
       QStringLiteral("-IP needs at least one file: -B, -W or -B2 with -I2CA")},
      // Of several options that break one rule, the first given is named.
      {args({"--verbose", "--jobs", "2"}), 141, {}, QStringLiteral("--verbose needs --fleet TARGETS (or --retry FILE)")},
      {args({"--restart-timeout", "30", "--skip-current"}), 141, {}, QStringLiteral("--restart-timeout") + batchOnly},
      {args({"--make-manifest", "release", "--canary", "2"}), 141, {},
       QStringLiteral("--make-manifest DIR takes no device, file or run option: it writes DIR/release.json from the "
                      "files in DIR")},
  });
}

// An argument that is a known option in another case is a typing error: the command line
// is refused, whatever else it holds, and the line names the option meant.
TEST(ScriptOptionsParsing, OptionsInAnotherCaseAreRefused) {
  // Each pair is a case variant and the option it matches; single-dash and double-dash options are
  // both covered.
  const std::pair<const char*, const char*> cases[] = {
      {"-ip", "-IP"},          {"-i2ca", "-I2CA"},          {"-b", "-B"},
      {"-b2", "-B2"},          {"-w", "-W"},                {"-debugmsg", "-DebugMsg"},
      {"-NOLOGFILE", "-NoLogFile"}, {"--JSON", "--json"},   {"--Check", "--check"},
      {"--VERIFY", "--verify"}, {"--Skip-Current", "--skip-current"}, {"--NO-downgrade", "--no-downgrade"},
      {"--Restart-Timeout", "--restart-timeout"}, {"--HISTORY", "--history"}, {"--Since", "--since"},
      {"--HELP", "--help"},    {"-H", "-h"},                {"--Version", "--version"},
      {"--SCAN", "--scan"},    {"--Scan-I2C", "--scan-i2c"},
  };
  // Appended to a complete batch request, the variant still refuses it, and the entry holds only
  // the unrecognised argument.
  for (const auto& [typed, meant] : cases) {
    const CommandLineOutcome o =
        parseCommandLine(args({"-IP", "10.77.1.1", "-B", "fw.bin", typed}), kExeDir, kCwd);
    EXPECT_EQ(o.result, CommandLineResult::Refused) << typed;
    EXPECT_FALSE(o.selection.BatchMode) << typed;
    // The entry stays what it was: an unrecognised argument.
    EXPECT_EQ(texts(o), QStringList{QStringLiteral("Bad executable argument\t") + QLatin1String(typed)}) << typed;
    EXPECT_EQ(terminalLines(o), QStringList{QStringLiteral("orvane-upgrader: %1: unknown option; options are "
                                                           "case-sensitive (did you mean %2?)")
                                                .arg(QLatin1String(typed), QLatin1String(meant))})
        << typed;
  }
}

// A relative file value is looked for beside the executable, then in the current
// directory; the paths looked at are kept for the refusal of a missing file.
TEST(ScriptOptionsParsing, RelativeFilesBesideTheExecutableThenInTheCurrentDirectory) {
  // exe and cwd stand for the executable's directory and the current directory; each holds a sub
  // folder for the relative-path case.
  QTemporaryDir temporary;
  ASSERT_TRUE(temporary.isValid());
  const QString exe = temporary.path() + QStringLiteral("/exe"), cwd = temporary.path() + QStringLiteral("/cwd");
  for (const QString& dir : {exe, cwd}) ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/sub")));
  // Empty files: only_exe.f and only_cwd.f in one place each, sub/both.f in both, and dir_in_exe.f
  // as a file in cwd while exe holds a folder of that name.
  for (const char* name : {"exe/only_exe.f", "cwd/only_cwd.f", "exe/sub/both.f", "cwd/sub/both.f", "cwd/dir_in_exe.f"}) {
    QFile f(temporary.path() + u'/' + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QDir().mkpath(exe + QStringLiteral("/dir_in_exe.f")));  // a directory is no file

  struct Case {
    QString value, selected;
    QStringList tried;
  };
  // selected is the path the parser keeps and tried the paths it looked at. A file found beside
  // the executable stops the search. A missing file keeps the executable's path but lists both. A
  // folder counts as missing there, so the cwd file is chosen. Absolute values are taken as they
  // are, with nothing listed.
  const QList<Case> cases = {
      {QStringLiteral("only_exe.f"), exe + QStringLiteral("/only_exe.f"), {exe + QStringLiteral("/only_exe.f")}},
      {QStringLiteral("only_cwd.f"), cwd + QStringLiteral("/only_cwd.f"),
       {exe + QStringLiteral("/only_cwd.f"), cwd + QStringLiteral("/only_cwd.f")}},
      {QStringLiteral("sub/both.f"), exe + QStringLiteral("/sub/both.f"), {exe + QStringLiteral("/sub/both.f")}},
      {QStringLiteral("missing.f"), exe + QStringLiteral("/missing.f"),
       {exe + QStringLiteral("/missing.f"), cwd + QStringLiteral("/missing.f")}},
      {QStringLiteral("dir_in_exe.f"), cwd + QStringLiteral("/dir_in_exe.f"),
       {exe + QStringLiteral("/dir_in_exe.f"), cwd + QStringLiteral("/dir_in_exe.f")}},
      {cwd + QStringLiteral("/only_cwd.f"), cwd + QStringLiteral("/only_cwd.f"), {}},  // absolute: as it is
      {QStringLiteral("/nonexistent/x.f"), QStringLiteral("/nonexistent/x.f"), {}},
  };
  // Member pointers tie each option to its selection field and its tried list, so one loop checks
  // -B, -W and -B2 alike.
  struct Option {
    const char* name;
    QString GlobalSelection::*selected;
    QStringList ScriptOptions::*tried;
  };
  const Option options[] = {{"-B", &GlobalSelection::BinFileName, &ScriptOptions::binTried},
                            {"-W", &GlobalSelection::WebFileName, &ScriptOptions::webTried},
                            {"-B2", &GlobalSelection::Bi2FileName, &ScriptOptions::bi2Tried}};
  for (const Option& option : options) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(option.name) + " " + c.value.toStdString());
      const CommandLineOutcome o =
          parseCommandLine({QStringLiteral("--check"), QLatin1String(option.name), c.value}, exe, cwd);
      EXPECT_EQ(o.result, CommandLineResult::FileCheck);
      EXPECT_EQ(o.selection.*option.selected, c.selected);
      EXPECT_EQ(o.script.*option.tried, c.tried);
      // Resolving one option must not fill another option's tried list.
      for (const Option& other : options) {
        if (other.name != option.name) {
          EXPECT_TRUE((o.script.*other.tried).isEmpty()) << other.name;
        }
      }
    }
  }
}

TEST(ScriptOptionsParsing, UsageDocumentsEveryOptionAndExitCode) {
  const QString usage = usageText();
  for (const char* option : {"-IP ADDRESS", "-B FILE", "-W FILE", "-B2 FILE", "-I2CA ADDRESS", "-DebugMsg",
                             "-NoLogFile", "--json", "--check", "--verify", "--skip-current", "--no-downgrade",
                             "--restart-timeout SECONDS", "--history", "--since DATE", "--scan",
                             "--scan-i2c ADDRESS", "--help, -h, -?", "--version", "--require-signature",
                             "--manifest FILE", "--trusted-keys DIR", "--make-manifest DIR", "--product NAME",
                             "--channel NAME", "--notes TEXT", "--expires DATE"}) {
    // Each option must appear with its value placeholder, such as "-IP ADDRESS".
    EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
  }
  for (int code : {kExitDone, kExitFailed, kExitRefused, kExitUnreachable, kExitIncompatible, kExitFileRefused,
                   kExitUnconfirmed}) {
    // Each exit code needs a row of its own: a line that starts with two spaces, then the number,
    // two more spaces and text.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\n  %1  \\S").arg(code)).match(usage).hasMatch()) << code;
  }
}

// ---- The option table ---------------------------------------------------------------

// A value for each option of the table that takes one, good for its own reading.
QString exampleValue(OptionId id) {
  // Options without a value fall to the default and get empty text; EveryOptionHasItsHelpLines
  // fails for any value-taking option left out here.
  switch (id) {
    case OptionId::Ip: case OptionId::ScanI2c: return QStringLiteral("10.77.1.1");
    case OptionId::Bin: return QStringLiteral("fw.bin");
    case OptionId::Web: return QStringLiteral("site.web");
    case OptionId::Bi2: return QStringLiteral("i.bi2");
    case OptionId::I2cAddress: return QStringLiteral("8");
    case OptionId::RestartTimeout: return QStringLiteral("30");
    case OptionId::Fleet: return QStringLiteral("targets.txt");
    case OptionId::Jobs: case OptionId::ProbeJobs: case OptionId::Canary: case OptionId::MaxFailures:
      return QStringLiteral("2");
    case OptionId::Waves: return QStringLiteral("1,100%");
    case OptionId::Retry: return QStringLiteral("run.json");
    case OptionId::Report: return QStringLiteral("report.csv");
    case OptionId::Since: return QStringLiteral("2026-12-01");
    case OptionId::Device: return QStringLiteral("gateway");
    case OptionId::Result: return QStringLiteral("failed");
    case OptionId::Manifest: return QStringLiteral("release.json");
    case OptionId::TrustedKeys: return QStringLiteral("/etc/keys");
    case OptionId::MakeManifest: return QStringLiteral("release");
    case OptionId::Product: return QStringLiteral("Orvane meter");
    case OptionId::Channel: return QStringLiteral("stable");
    case OptionId::Notes: return QStringLiteral("Fixes the relay");
    case OptionId::Expires: return QStringLiteral("2031-12-01");
    case OptionId::Targets: return QStringLiteral("targets.txt");
    case OptionId::MetricsFile: return QStringLiteral("orvane-upgrader.prom");
    case OptionId::MqttBroker: return QStringLiteral("broker.plant:1883");
    case OptionId::Site: return QStringLiteral("plant-north");
    default: return QString();
  }
}

// The option as arguments: its name, and its example value when it takes one.
QStringList given(const OptionSpec& option) {
  // Builds a command line of that option alone: its name, plus the example value when the table
  // says it takes one.
  QStringList arguments{QLatin1String(option.name)};
  if (option.takesValue()) arguments << exampleValue(option.id);
  return arguments;
}

// Unknown arguments are the entries whose text starts with "Bad executable argument".
bool isBadArgumentEntry(const CommandLineMessage& m) { return m.text.startsWith(u"Bad executable argument"_s); }

TEST(OptionTable, EveryOptionHasItsHelpLines) {
  const QString usage = usageText();
  QStringList names;
  for (const OptionSpec& option : optionTable()) {
    SCOPED_TRACE(option.name);
    // Every line of an option's help must hold some text; none may be blank.
    ASSERT_NE(option.help, nullptr);
    for (const QString& line : QString::fromUtf8(option.help).split(u'\n')) EXPECT_FALSE(line.trimmed().isEmpty());
    // Printed in --help as a row of its own, the text at its column.
    EXPECT_TRUE(usage.contains(helpRows(option)));
    EXPECT_TRUE(helpRows(option).startsWith(u"  "_s + QLatin1String(option.name)));
    // An option that no mode takes could never be given without a refusal.
    EXPECT_FALSE(option.modes == Modes()) << "no mode takes it";
    if (option.takesValue()) {
      EXPECT_FALSE(exampleValue(option.id).isEmpty()) << "give the option an example value in this test";
    }
    names += option.names();
  }
  // A name is one option's only; the options of a group of --help stand together.
  EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
  QList<HelpSection> sections;
  for (const OptionSpec& option : optionTable()) {
    // Consecutive options of one section collapse into one element. A section that appears twice
    // means its options do not stand together: sections A, A, B, A give A, B, A, three elements
    // but only two distinct ones.
    if (sections.isEmpty() || sections.last() != option.section) sections << option.section;
  }
  EXPECT_EQ(QSet<HelpSection>(sections.begin(), sections.end()).size(), sections.size());
}

// The parser reads every option of the table (those the program takes before it aside),
// and only those: a name that is no option's is an unknown argument.
TEST(OptionTable, ParserReadsExactlyTheTableOptions) {
  for (const OptionSpec& option : optionTable()) {
    SCOPED_TRACE(option.name);
    const CommandLineOutcome o = parseCommandLine(given(option), kExeDir, kCwd);
    const bool unknown = std::any_of(o.messages.begin(), o.messages.end(), isBadArgumentEntry);
    // --help, --version, --scan and --scan-i2c are taken before the parser (the scans through
    // isHeadlessScanRequest), so the parser reports them as unknown when they come alone. Every
    // other option must be read without such an entry.
    const bool beforeTheParser = option.id == OptionId::Help || option.id == OptionId::Version ||
                                 option.id == OptionId::Scan || option.id == OptionId::ScanI2c;
    EXPECT_EQ(unknown, beforeTheParser);
    if (option.id == OptionId::Scan || option.id == OptionId::ScanI2c) {
      EXPECT_TRUE(isHeadlessScanRequest(given(option)));
    }
  }
  // Names close to real options, such as --check-all, must not pass as options.
  for (const char* stranger : {"--frobnicate", "--dry-run", "-X", "--check-all"}) {
    const CommandLineOutcome o = parseCommandLine(args({stranger}), kExeDir, kCwd);
    EXPECT_TRUE(std::any_of(o.messages.begin(), o.messages.end(), isBadArgumentEntry)) << stranger;
  }
}

// Each mode refuses, with one line, every option the table says it does not take.
TEST(OptionTable, EveryModeRefusesTheOptionsItDoesNotTake) {
  // A representative accepted command line for each mode, with the result the parser gives it.
  const struct {
    Mode mode;
    QStringList arguments;
    CommandLineResult result;
  } modes[] = {
      {Mode::Window, {}, CommandLineResult::Interactive},
      {Mode::Batch, args({"-IP", "10.77.1.1", "-B", "fw.bin"}), CommandLineResult::Batch},
      {Mode::Check, args({"--check", "-IP", "10.77.1.1", "-B", "fw.bin"}), CommandLineResult::Check},
      {Mode::Verify, args({"--verify", "-IP", "10.77.1.1", "-B", "fw.bin"}), CommandLineResult::Verify},
      {Mode::Fleet, args({"--fleet", "targets.txt", "-B", "fw.bin"}), CommandLineResult::Fleet},
      {Mode::History, args({"--history"}), CommandLineResult::History},
      {Mode::MakeManifest, args({"--make-manifest", "release", "--product", "p", "--channel", "c"}),
       CommandLineResult::MakeManifest},
  };
  // The options that choose a mode, each over the modes after it here: given with the
  // command line of a later mode, they choose their own.
  const QList<Mode> order = {Mode::MakeManifest, Mode::History, Mode::Fleet, Mode::Verify,
                             Mode::Check,        Mode::Batch,   Mode::Window};
  // Options that choose a mode. Given on a later mode's command line, they switch the mode, so the
  // loop skips them rather than expecting that later mode to refuse them.
  const std::pair<OptionId, Mode> choosers[] = {
      {OptionId::MakeManifest, Mode::MakeManifest}, {OptionId::History, Mode::History}, {OptionId::Fleet, Mode::Fleet},
      {OptionId::Retry, Mode::Fleet}, {OptionId::Verify, Mode::Verify}, {OptionId::Check, Mode::Check},
      {OptionId::Ip, Mode::Batch}, {OptionId::Bin, Mode::Batch}, {OptionId::Web, Mode::Batch}, {OptionId::Bi2, Mode::Batch}};
  for (const auto& m : modes) {
    ASSERT_EQ(parseCommandLine(m.arguments, kExeDir, kCwd).result, m.result) << m.arguments.join(u' ').toStdString();
    for (const OptionSpec& option : optionTable()) {
      // Options that only the scan takes are handled before the parser, except --targets, which
      // the parser reads so it can refuse it without --scan.
      const bool beforeTheParser = option.modes == Modes(Mode::Scan) && option.id != OptionId::Targets;
      const bool choosesItsMode = std::any_of(std::begin(choosers), std::end(choosers), [&](const auto& c) {
        return c.first == option.id && order.indexOf(c.second) < order.indexOf(m.mode);
      });
      // What remains are the options the table does not allow in this mode; each one appended to
      // the mode's command line must refuse it with exactly one standard error line.
      if (option.modes.has(m.mode) || choosesItsMode || beforeTheParser) continue;
      // -I2CA alone lets the window open, as it always did.
      if (option.id == OptionId::I2cAddress && m.mode == Mode::Window) continue;
      const QStringList arguments = m.arguments + given(option);
      const CommandLineOutcome o = parseCommandLine(arguments, kExeDir, kCwd);
      EXPECT_EQ(o.result, CommandLineResult::Refused) << arguments.join(u' ').toStdString();
      EXPECT_EQ(terminalLines(o).size(), 1) << arguments.join(u' ').toStdString();
    }
  }
}

// The configuration keys of the table are the keys the configuration files take.
TEST(OptionTable, ConfigurationKeysAreTheFilesKeys) {
  // Collects the configuration key each option declares; options without a key are left out.
  QStringList table;
  for (const OptionSpec& option : optionTable()) {
    if (option.configKey != nullptr) table << QLatin1String(option.configKey);
  }
  RunDefaults defaults;
  const QString refusal = readConfigurationText("no-such-key = 1\n", u"config"_s, defaults);
  // The refusal of an unknown key lists every accepted key between "(the keys: " and ")",
  // separated by ", ", so that list is what the files take.
  const auto m = QRegularExpression(u"\\(the keys: ([^)]*)\\)"_s).match(refusal);
  ASSERT_TRUE(m.hasMatch()) << refusal.toStdString();
  QStringList files = m.captured(1).split(u", "_s);
  files.removeAll(u"allow-user-override"_s);  // the system's file only: no option sets it
  // The broker's topic, TLS files and credentials: the files only (no
  // secret and no credential on a command line, where ps shows it).
  for (const char* key : {"mqtt-topic", "mqtt-ca-file", "mqtt-cert-file", "mqtt-key-file", "mqtt-username",
                          "mqtt-password-file"})
    files.removeAll(QLatin1String(key));
  // Both sides are sorted, so the sets of keys are compared and not their order.
  files.sort();
  table.sort();
  EXPECT_EQ(table, files);
  // --help names them.
  const QString usage = usageText();
  // Every key must also appear in the usage text.
  for (const QString& key : table) EXPECT_TRUE(usage.contains(key)) << key.toStdString();
}

// The window needs a display: none set, or a local X display without its socket.
TEST(StartUp, MissingDisplayLine) {
  // A folder that stands in for the X socket folder, holding a file X57, so display :57 counts as
  // present and :58 as stale.
  QTemporaryDir sockets;
  ASSERT_TRUE(sockets.isValid());
  QFile socket(sockets.path() + QStringLiteral("/X57"));
  ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
  const QString advice = QStringLiteral("; for a batch run use -IP ADDRESS with -B/-W/-B2, see --help");
  const QString notSet =
      QStringLiteral("orvane-upgrader: no display to open the window on (DISPLAY is not set)") + advice;
  struct Case {
    QList<std::pair<const char*, const char*>> set;
    QString line;
  };
  const QList<Case> cases = {
      {{}, notSet},
      {{{"DISPLAY", ""}}, notSet},
      {{{"QT_QPA_PLATFORM", "xcb"}}, QString()},
      {{{"QT_QPA_PLATFORM", ""}}, QString()},  // chosen, even empty: Qt's own choice
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, QString()},
      {{{"DISPLAY", ":57"}}, QString()},
      {{{"DISPLAY", ":57.0"}}, QString()},
      {{{"DISPLAY", ":58"}},
       QStringLiteral("orvane-upgrader: no display to open the window on (DISPLAY is :58 but %1/X58 does not exist)")
               .arg(sockets.path()) +
           advice},
      {{{"DISPLAY", ":58"}, {"WAYLAND_DISPLAY", "wayland-0"}}, QString()},
      {{{"DISPLAY", "otherhost:0"}}, QString()},  // remote: not looked at
  };
  for (const Case& c : cases) {
    GlobalStateGuard globals;
    // Each case starts with all three variables unset and then sets only its own.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) globals.unsetEnv(name);
    std::string what;
    for (const auto& [name, value] : c.set) {
      globals.setEnv(name, value);
      what += std::string(name) + "=" + value + " ";
    }
    // Empty text means the window may be tried. A set QT_QPA_PLATFORM (even an empty one), a
    // Wayland display or a remote X host is not second-guessed.
    EXPECT_EQ(missingDisplayLine(sockets.path()), c.line) << what;
  }
}

// Qt's own warnings go to the error log, not to standard error.
TEST(StartUp, QtMessagesGoToTheLogNotToStandardError) {
  QTemporaryDir logs;
  ASSERT_TRUE(logs.isValid());
  GlobalStateGuard globals;
  const QString name = QStringLiteral("Orvane - Firmware upgrader");
  // Errors go to a file in the temporary folder, and the general log is configured as well before
  // Qt's messages are routed.
  configureErrorLog(LogToFile, logs.path(), name);
  configureGeneralLog(0, 255, false, true, name);

  QTemporaryFile captured;
  ASSERT_TRUE(captured.open());
  // stderr is flushed before descriptor 2 is swapped, so earlier output does not land in the
  // capture, and flushed again before it is restored.
  std::fflush(stderr);
  const int savedStderr = ::dup(2);
  ASSERT_GE(savedStderr, 0);
  ::dup2(captured.handle(), 2);
  // routeQtMessagesToLog returns the handler it replaced, and that handler is put back right after
  // the one warning.
  const QtMessageHandler previous = routeQtMessagesToLog();
  qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'");
  qInstallMessageHandler(previous);
  std::fflush(stderr);
  ::dup2(savedStderr, 2);
  ::close(savedStderr);

  // Nothing reached the captured standard error; the warning must instead be in the error log,
  // prefixed "Qt warning: " and ended by CRLF.
  EXPECT_TRUE(captured.readAll().isEmpty());
  const QString log = orvane::test::readLogFileText(errorLogFilePath());
  EXPECT_TRUE(log.contains(
      QStringLiteral("Qt warning: QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\r\n")))
      << log.toStdString();
}

TEST(StartUp, LogDirectoryUnderHomeOrBesideTheExecutable) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  GlobalStateGuard globals;
  // With HOME set, the log folder is HOME/Orvane_Data, and it is created.
  globals.setEnv("HOME", home.path().toLocal8Bit());
  const QString dir = prepareLogDirectory(QStringLiteral("/nonexistent/exe"));
  EXPECT_EQ(dir, home.path() + QStringLiteral("/Orvane_Data"));
  EXPECT_TRUE(QFileInfo(dir).isDir());
  // An empty HOME falls back to the given executable directory as it is, without creating it.
  globals.setEnv("HOME", "");
  EXPECT_EQ(prepareLogDirectory(QStringLiteral("/nonexistent/exe")), QStringLiteral("/nonexistent/exe"));
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/nonexistent/exe")));
}

// With a null argument, the running binary is located by the function itself; the result must
// equal the folder that builtProgram() names.
TEST(StartUp, ExecutableDirectoryIsWhereTheRunningBinaryLies) {
  // The test binaries are built beside the upgrader.
  EXPECT_EQ(executableDirectory(nullptr), QFileInfo(orvane::test::builtProgram()).absolutePath());
}

TEST(StartUp, BatchRunsOffscreenOnlyWithoutAnyDisplayOrChosenPlatform) {
  struct Case {
    const char* name;  // the one variable set, or nullptr
    const char* value;
    bool offscreen;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"DISPLAY", ":99", false},
      {"WAYLAND_DISPLAY", "wayland-0", false},
      {"QT_QPA_PLATFORM", "xcb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "none");
    GlobalStateGuard globals;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) globals.unsetEnv(name);
    if (c.name) globals.setEnv(c.name, c.value);
    // Any one of DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is enough to keep the batch off the
    // offscreen platform.
    EXPECT_EQ(batchNeedsOffscreenPlatform(), c.offscreen);
  }
}

// ---- Real runs of the upgrader -------------------------------------------------------

const QString kEntryTime = QStringLiteral(R"(\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}:\d{3})");
// The start of every fresh error log: a UTF-8 byte-order mark, a title line and a column line,
// each ended by CRLF and followed by an empty line.
const QByteArray kFileHeader = QByteArrayLiteral(
    "\xEF\xBB\xBF"
    "Error Log File\t\tOrvane - Firmware upgrader\t\tOrvane firmware upgrader log\r\n\r\n"
    "Date Hour File Function Line Error description\r\n\r\n");
// The runs use the C locale, so the entry header's date reads like "9 Dec 2024".
const QStringList kCLocale = {QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL=C.UTF-8")};

// Each test of this fixture gets its own TempHome and fails at once if the upgrader was not built
// where builtProgram() points.
class UpgraderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    ASSERT_TRUE(QFileInfo(orvane::test::builtProgram()).isExecutable()) << "build orvane-upgrader first";
  }
  ProgramRun run(const QStringList& arguments, int timeoutMs = 30000) {
    return home_.run(arguments, kCLocale, timeoutMs);
  }
  // The entries of the error log after the file header; each as {header line, text}.
  QList<std::pair<QString, QString>> entries() {
    // Blocks are split at the empty CRLF line between entries; the first line of a block is its
    // header and the rest is its text. A missing log gives no entries and fails both header
    // checks.
    QList<std::pair<QString, QString>> out;
    const QByteArray bytes = home_.errorLogBytes();
    EXPECT_TRUE(bytes.startsWith(kFileHeader));
    QString rest = QString::fromUtf8(bytes.mid(kFileHeader.size()));
    EXPECT_TRUE(rest.endsWith(QStringLiteral("\r\n\r\n")));
    for (const QString& block : rest.split(QStringLiteral("\r\n\r\n"), Qt::SkipEmptyParts)) {
      const qsizetype nl = block.indexOf(QStringLiteral("\r\n"));
      EXPECT_GT(nl, 0) << block.toStdString();
      out.append({block.left(nl), block.mid(nl + 2)});
    }
    return out;
  }
  // A line value of 0 accepts any number. The pattern is anchored at both ends, so the header
  // holds only the date, the time with milliseconds, RoVivazava, the line value and wWinMain.
  static void expectHeader(const QString& header, int line) {
    const QString pattern = QStringLiteral("\\A") + kEntryTime + QStringLiteral(" RoVivazava ") +
                            (line > 0 ? QString::number(line) : QStringLiteral("\\d+")) + QStringLiteral(" wWinMain\\z");
    EXPECT_TRUE(QRegularExpression(pattern).match(header).hasMatch()) << header.toStdString();
  }

  TempHome home_;
};

// --help lists each named option on standard output and exits with 0.
TEST_F(UpgraderRun, HelpAndVersionPrintAndEndWithoutLogOrWindow) {
  const ProgramRun help = run({QStringLiteral("--help")});
  ASSERT_TRUE(help.finished);
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"-IP", "-I2CA", "-B ", "-B2", "-W", "-DebugMsg", "-NoLogFile", "--scan", "--scan-i2c ADDRESS",
                             "--json", "--version"}) {
    EXPECT_TRUE(help.standardOutput.contains(option)) << option;
  }
  const ProgramRun version = run({QStringLiteral("--version")});
  ASSERT_TRUE(version.finished);
  EXPECT_EQ(version.exitCode, 0);
  // The version line is compared byte for byte, newline included.
  EXPECT_EQ(version.standardOutput, QByteArray("Version 2.15 (26.09.18)\n"));
  // Neither --help nor --version may create the error log.
  EXPECT_FALSE(QFileInfo::exists(home_.errorLogPath()));
}

TEST_F(UpgraderRun, RefusalsEndWithExitCode2AndTheirEntries) {
  struct Case {
    QStringList arguments;
    int line;  // 0: any
    QStringList texts;
  };
  const QList<Case> cases = {
      {args({"-IP", "192.168.16.100"}), 0,
       {kNotEnough + QStringLiteral(" -IP must be used with -B and/or -B2 and/or -W !")}},
      {args({"-IP", "192.168.16.100", "-B2", "i2c.bi2"}), 0, {kNotEnough + QStringLiteral(" -I2CA must be used with -B2 !")}},
      {args({"-B", "fw.bin"}), 0, {kNotEnough + QStringLiteral(" -B and/or -B2 and/or -W must be used with -IP !")}},
      {args({"-IP", "192.168.1.x"}), 107, {QStringLiteral("Invalid IP address with -IP !")}},
      {args({"-I2CA", "7"}), 0, {QStringLiteral("Invalid I2C address with -I2CA !")}},
      {args({"-I2CA", "120"}), 0, {QStringLiteral("Invalid I2C address with -I2CA !")}},
      {args({"-I2CA", "ten"}), 0, {QStringLiteral("Invalid I2C address with -I2CA !")}},
      {args({"-ip", "-IP"}), 107, {QStringLiteral("Bad executable argument\t-ip"), QStringLiteral("Invalid IP address with -IP !")}},
  };
  for (const Case& c : cases) {
    // The log is removed before each run, so only this run's entries are read.
    QFile::remove(home_.errorLogPath());
    const ProgramRun r = run(c.arguments);
    const std::string what = c.arguments.join(u' ').toStdString();
    ASSERT_TRUE(r.finished) << what;
    EXPECT_EQ(r.exitCode, 2) << what;
    const auto found = entries();
    ASSERT_EQ(found.size(), c.texts.size()) << what;
    for (qsizetype i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].second, c.texts[i]) << what;
      // Only the last entry carries the case's line value; earlier entries, such as the bad
      // argument's, accept any.
      expectHeader(found[i].first, i + 1 == found.size() ? c.line : 0);
    }
  }
}

// The contract for scripts: exit code, exactly the expected lines on standard error (no
// line of Qt's), and the entry. No run here gets past its refusal: none can open a window
// or reach a network.
TEST_F(UpgraderRun, RefusalsPrintOneLineOnStandardError) {
  const QString noDisplay = QStringLiteral("no display to open the window on (DISPLAY is not set); for a batch run use "
                                           "-IP ADDRESS with -B/-W/-B2, see --help");
  // Names without '=' are removed from the run's environment: no platform, no display and no
  // runtime folder.
  const QStringList withoutDisplay = {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("DISPLAY"),
                                      QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("XDG_RUNTIME_DIR")};
  struct Case {
    QStringList arguments;
    QStringList environment;  // changes to the run's environment
    QStringList stderrLines;  // without the "orvane-upgrader: " each starts with
    QString lastEntry;        // the text of the last entry in the error log
  };
  const QList<Case> cases = {
      {args({"-IP", "10.77.1.256", "-B", "fw.bin"}), {},
       {u"-IP 10.77.1.256: not an IPv4 address (four decimal numbers 0 to 255, e.g. 10.77.1.1)"_s},
       u"Invalid IP address with -IP !"_s},
      {args({"-I2CA", "0x50"}), {}, {u"-I2CA 0x50: expected a decimal I2C address from 8 to 119"_s},
       u"Invalid I2C address with -I2CA !"_s},
      {args({"-IP", "10.77.1.1"}), {}, {u"-IP needs at least one file: -B, -W or -B2 with -I2CA"_s},
       kNotEnough + u" -IP must be used with -B and/or -B2 and/or -W !"_s},
      {args({"-ip", "10.77.1.1", "-B", "fw.bin"}), {QStringLiteral("XDG_RUNTIME_DIR")},
       {u"-ip: unknown option; options are case-sensitive (did you mean -IP?)"_s,
        u"unexpected argument \"10.77.1.1\": not an option or an option's value (see --help)"_s},
       u"Bad executable argument\t10.77.1.1"_s},
      {args({"--JSON"}), {}, {u"--JSON: unknown option; options are case-sensitive (did you mean --json?)"_s},
       u"Bad executable argument\t--JSON"_s},
      {args({"--skip-current"}), withoutDisplay,
       {u"--skip-current needs a batch upgrade: -IP ADDRESS with -B, -W or -B2"_s},
       u"--skip-current needs a batch upgrade: -IP ADDRESS with -B, -W or -B2"_s},
      {args({"--check", "--verify", "-IP", "10.77.1.1", "-B", "fw.bin"}), {},
       {u"--check and --verify cannot be used together: use one of them"_s},
       u"--check and --verify cannot be used together: use one of them"_s},
      {args({"-IP", "10.77.1.1", "-B", "fw.bin", "--restart-timeout", "0"}), {QStringLiteral("XDG_RUNTIME_DIR")},
       {u"--restart-timeout 0: expected a whole number of seconds from 1 to 3600"_s},
       u"--restart-timeout 0: expected a whole number of seconds from 1 to 3600"_s},
      {args({"--verify", "-IP", "10.77.1.1", "-W", "a.web"}), {},
       {u"--verify with -W: a .web file has no version; verify -B and/or -B2 with -I2CA"_s},
       u"--verify with -W: a .web file has no version; verify -B and/or -B2 with -I2CA"_s},
      // The window would open, but there is no display: no Qt abort, a line and code 2.
      {{}, withoutDisplay, {noDisplay}, noDisplay},
      {args({"-DebugMsg"}), withoutDisplay, {noDisplay}, noDisplay},
      {args({"-x"}), withoutDisplay, {u"warning: unknown argument \"-x\" ignored (see --help)"_s, noDisplay}, noDisplay},
  };
  for (const Case& c : cases) {
    QFile::remove(home_.errorLogPath());
    // 15 s instead of the default 30, since each case ends at its refusal.
    const ProgramRun r = home_.run(c.arguments, kCLocale + c.environment, 15000);
    const std::string what = c.arguments.join(u' ').toStdString() + " / " + c.environment.join(u' ').toStdString();
    ASSERT_TRUE(r.finished) << what;
    EXPECT_EQ(r.exitCode, 2) << what;
    QByteArray expected;
    // Each expected line gets the program prefix and a newline, and standard error must equal them
    // exactly, so any extra line from Qt fails the case.
    for (const QString& line : c.stderrLines) expected += "orvane-upgrader: " + line.toUtf8() + '\n';
    EXPECT_EQ(r.standardError, expected) << what;
    EXPECT_TRUE(r.standardOutput.isEmpty()) << what;
    const auto found = entries();
    ASSERT_FALSE(found.isEmpty()) << what;
    EXPECT_EQ(found.last().second, c.lastEntry) << what;
  }
}

// A local X display whose socket is missing (a stale DISPLAY) is no display either.
TEST_F(UpgraderRun, StaleLocalDisplayIsRefusedBeforeQtTriesIt) {
  const QString socket = QStringLiteral("/tmp/.X11-unix/X93");
  // A real socket of that number on the machine would be a live display, so the test skips.
  if (QFileInfo::exists(socket)) GTEST_SKIP() << socket.toStdString() << " exists here";
  const ProgramRun r = home_.run({}, kCLocale + QStringList{u"QT_QPA_PLATFORM"_s, u"WAYLAND_DISPLAY"_s, u"DISPLAY=:93"_s},
                                 15000);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.standardError, QByteArray("orvane-upgrader: no display to open the window on (DISPLAY is :93 but "
                                        "/tmp/.X11-unix/X93 does not exist); for a batch run use -IP ADDRESS with "
                                        "-B/-W/-B2, see --help\n"));
}

TEST_F(UpgraderRun, ShortHelpOptionsPrintTheUsage) {
  // " -h " is trimmed like any argument; each form must print the usage exactly as usageText()
  // gives it in the local encoding.
  for (const char* option : {"--help", "-h", "-?", " -h "}) {
    const ProgramRun r = run({QString::fromLatin1(option)});
    ASSERT_TRUE(r.finished) << option;
    EXPECT_EQ(r.exitCode, 0) << option;
    EXPECT_EQ(r.standardOutput, usageText().toLocal8Bit()) << option;
    EXPECT_TRUE(r.standardError.isEmpty()) << option;
  }
  EXPECT_FALSE(QFileInfo::exists(home_.errorLogPath()));
}

TEST_F(UpgraderRun, DebugMsgDoesNotShowTheCommandLineEntries) {
  // Written before the final log configuration: file only, no box, nothing on screen.
  // Standard error holds the refusal's own line, never the entry.
  const ProgramRun r = run(args({"-DebugMsg", "-IP", "192.168.16.100"}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  // Standard error holds only the refusal line and the log holds one entry: -DebugMsg added no
  // message box output.
  EXPECT_EQ(r.standardError, QByteArray("orvane-upgrader: -IP needs at least one file: -B, -W or -B2 with -I2CA\n"));
  ASSERT_EQ(entries().size(), 1);
}

TEST_F(UpgraderRun, TwoProgramsWritingAtOnceNeverInterleave) {
  // 250 refused arguments per process produce many entries, which raises the chance that the two
  // processes' writes meet.
  constexpr int kBad = 250;
  auto argumentsOf = [](const QString& tag) {
    QStringList a;
    for (int i = 0; i < kBad; ++i) a.append(QStringLiteral("-%1_%2").arg(tag).arg(i));
    a << QStringLiteral("-IP") << QStringLiteral("none");  // refused: the program ends
    return a;
  };
  QProcess first, second;
  QProcessEnvironment env = home_.environment();
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  // Both processes share one TempHome, so they write the same error log under the same lock.
  for (QProcess* p : {&first, &second}) p->setProcessEnvironment(env);
  first.start(orvane::test::builtProgram(), argumentsOf(QStringLiteral("A")));
  second.start(orvane::test::builtProgram(), argumentsOf(QStringLiteral("B")));
  for (QProcess* p : {&first, &second}) {
    ASSERT_TRUE(p->waitForFinished(60000));
    EXPECT_EQ(p->exitCode(), 2);
  }
  // Only one log file: neither process fell back to a file of its own, and the title and
  // byte-order mark were written once.
  EXPECT_EQ(filesMatching(home_.logDirectory(), QStringLiteral("*.log")), QStringList{home_.errorLogPath()});
  const QByteArray bytes = home_.errorLogBytes();
  EXPECT_EQ(bytes.count("Error Log File"), 1);
  EXPECT_EQ(bytes.count("\xEF\xBB\xBF"), 1);

  QMap<QString, int> next;
  int invalidIp = 0;
  for (const auto& [header, text] : entries()) {
    expectHeader(header, 0);
    if (text == QStringLiteral("Invalid IP address with -IP !")) {
      ++invalidIp;
      continue;
    }
    const auto m = QRegularExpression(QStringLiteral("\\ABad executable argument\\t-([AB])_(\\d+)\\z")).match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    // next[tag] counts the entries seen per process; each entry must carry the next index, so the
    // entries of one process stay whole and in order, whatever entries of the other process come
    // between them.
    EXPECT_EQ(m.captured(2).toInt(), next[m.captured(1)]++);
  }
  EXPECT_EQ(next.value(QStringLiteral("A")), kBad);
  EXPECT_EQ(next.value(QStringLiteral("B")), kBad);
  // Each process ends with one invalid-address entry.
  EXPECT_EQ(invalidIp, 2);
}

// The real wait of the program: with the lock held by someone else for longer than 5 s,
// its entry lands in a fallback file after that wait, and the release warning follows.
TEST_F(UpgraderRun, LockHeldLongerThanFiveSecondsGivesAFallbackFile) {
  const QByteArray lockPath = QFile::encodeName(home_.runtimePath() + QStringLiteral("/LOG_FILE"));
  // The same LOG_FILE in the runtime folder that the program locks; LOCK_NB makes the test fail at
  // once instead of waiting if the lock were already held.
  const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  QElapsedTimer timer;
  timer.start();
  const ProgramRun r = run(args({"-IP", "bad"}));
  // The lock is held for the whole run and released only after it, so the program's wait always
  // runs out.
  const qint64 elapsed = timer.elapsed();
  ::close(fd);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  // The run lasted at least the program's lock wait, and the normal log was never written.
  EXPECT_GE(elapsed, kLogLockWaitMs);
  EXPECT_FALSE(QFileInfo::exists(home_.errorLogPath()));
  const QStringList files = filesMatching(home_.logDirectory(), QStringLiteral("Error_Orvane - Firmware upgrader_*.log"));
  ASSERT_EQ(files.size(), 1);
  // The fallback file name ends in an underscore, seven digits not starting with 0, and .log.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("_[1-9]\\d{6}\\.log\\z")).match(files[0]).hasMatch());
  const QByteArray bytes = readFileBytes(files[0]);
  // The fallback file starts with the usual header and a line about the lock timeout, followed by
  // the entry itself.
  const QByteArray start = kFileHeader + "Unable to write the log file (Mutex Timeout)\r\n\r\n";
  ASSERT_TRUE(bytes.startsWith(start)) << bytes.toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A") + kEntryTime +
                                 QStringLiteral(" RoVivazava 107 wWinMain\\r\\nInvalid IP address with -IP !\\r\\n\\r\\n\\z"))
                  .match(QString::fromUtf8(bytes.mid(start.size())))
                  .hasMatch());
  // No screen in this run: the warning box is written to standard error.
  EXPECT_TRUE(r.standardError.contains("Unable to release Mutex for Log File writing")) << r.standardError.toStdString();
}

// When the error log cannot be written at all, the reason of a refusal still reaches the
// operator: it is written to standard error after the reason the log failed.
TEST_F(UpgraderRun, RefusalThatNoLogCanTakeGoesToStandardError) {
  // A regular file at the log folder's path keeps the program from making the folder.
  QFile blocker(home_.logDirectory());  // a file where the log directory should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const ProgramRun r = run(args({"-IP", "bad"}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  // The entry comes first, then the refusal's own line ends standard error.
  const QByteArray refusal =
      "orvane-upgrader: -IP bad: not an IPv4 address (four decimal numbers 0 to 255, e.g. 10.77.1.1)\n";
  ASSERT_TRUE(r.standardError.endsWith(refusal)) << r.standardError.toStdString();
  // What comes before the refusal line is the log's failure: its reason, then the entry in the
  // log's own CRLF format with an "error:" prefix.
  const QByteArray logPart = r.standardError.chopped(refusal.size());
  EXPECT_TRUE(logPart.startsWith("Unable to open the log file " + QFile::encodeName(home_.errorLogPath()) + ": "))
      << r.standardError.toStdString();
  EXPECT_TRUE(QRegularExpression(kEntryTime + QStringLiteral(" RoVivazava 107 wWinMain\\r\\nerror:Invalid IP address with "
                                                             "-IP !\\r\\n\\z"))
                  .match(QString::fromUtf8(logPart))
                  .hasMatch())
      << r.standardError.toStdString();
}

}  // namespace

// --- The site's policy against its own users --------------------------------------------------

// The system's file holds signatures, downgrades, current devices and the keys; the user's
// file, the command line and a further system file of the environment may only tighten
// them: each loosening of a file is left out with one line, an option's refuses the run.
TEST(SitePolicy, TheSystemsSafetySettingsAreOnlyTightened) {
  // The system's file requires signatures, refuses downgrades, skips current devices and names the
  // keys; jobs is no safety setting.
  RunDefaults site;
  ASSERT_TRUE(readConfigurationText("require-signature = yes\nno-downgrade = yes\nskip-current = yes\n"
                                    "trusted-keys = /etc/keys\njobs = 4\n",
                                    u"/etc/cfg"_s, site)
                  .isEmpty());
  RunDefaults user;
  ASSERT_TRUE(readConfigurationText("require-signature = no\nno-downgrade = no\nskip-current = no\n"
                                    "trusted-keys = /home/u/keys\njobs = 16\nallow-user-override = yes\n",
                                    u"/home/u/cfg"_s, user)
                  .isEmpty());
  RunDefaults effective;
  // The site's file goes in with true as the third argument and the user's with false; the last
  // argument is given the system's allow-user-override further down. Each call returns the lines
  // for what was left out.
  EXPECT_TRUE(applyConfigurationLayer(effective, site, true, false).isEmpty());
  // The user's four loosenings are each left out with the site line that holds them, and so is its
  // allow-user-override; jobs = 16 passes.
  const QStringList lines = applyConfigurationLayer(effective, user, false, false);
  const QString tail = u"; allow-user-override = yes in the system's file lets users change it"_s;
  EXPECT_EQ(lines, (QStringList{
                       u"/home/u/cfg:1: require-signature = no left out: the site's policy (/etc/cfg:1) holds it"_s + tail,
                       u"/home/u/cfg:2: no-downgrade = no left out: the site's policy (/etc/cfg:2) holds it"_s + tail,
                       u"/home/u/cfg:3: skip-current = no left out: the site's policy (/etc/cfg:3) holds it"_s + tail,
                       u"/home/u/cfg:4: trusted-keys = /home/u/keys left out: the site's policy (/etc/cfg:4) holds it"_s + tail,
                       u"/home/u/cfg:6: allow-user-override left out: only the system's file sets it"_s}));
  EXPECT_EQ(effective.requireSignature, true);
  EXPECT_EQ(effective.noDowngrade, true);
  EXPECT_EQ(effective.skipCurrent, true);
  EXPECT_EQ(effective.trustedKeys, u"/etc/keys"_s);
  EXPECT_EQ(effective.jobs, 16);  // not a safety setting: the user's
  RunSettings settings = RunSettings::builtIn();
  settings.apply(effective);
  EXPECT_FALSE(settings.release.userKeys);  // the user's own keys are not trusted under the site's rule

  // A further system file (ORVANE_SYSTEM_CONFIG) is held to the site's file the same way.
  RunDefaults lab = effective;
  RunDefaults loosening;
  ASSERT_TRUE(readConfigurationText("no-downgrade = no\n", u"/tmp/lab-cfg"_s, loosening).isEmpty());
  // A further system file that loosens is held to the site's file: one line results, and
  // no-downgrade stays on.
  EXPECT_EQ(applyConfigurationLayer(lab, loosening, true, false).size(), 1);
  EXPECT_EQ(lab.noDowngrade, true);
  // Nor can such a file open the site's keys to the users: its allow-user-override = yes is
  // left out, and the user's loosening after it stays refused.
  RunDefaults opener;
  ASSERT_TRUE(readConfigurationText("allow-user-override = yes\n", u"/tmp/lab-cfg"_s, opener).isEmpty());
  EXPECT_EQ(applyConfigurationLayer(lab, opener, true, false),
            QStringList{u"/tmp/lab-cfg:1: allow-user-override = yes left out: the site's policy (/etc/cfg) holds its "
                        u"safety settings"_s});
  EXPECT_FALSE(lab.allowUserOverride.value_or(false));
  // With the override still off, the user's file gives the same five lines against this layer.
  EXPECT_EQ(applyConfigurationLayer(lab, user, false, lab.allowUserOverride.value_or(false)).size(), 5);
  EXPECT_EQ(lab.requireSignature, true);

  // The keys' folder of the environment stands in for /etc's only while /etc's own file
  // holds neither the signature rule nor the keys (any user can set the variable).
  const QByteArray keysBefore = qgetenv("ORVANE_SYSTEM_TRUSTED_KEYS");
  qputenv("ORVANE_SYSTEM_TRUSTED_KEYS", "/tmp/users-own-keys");
  const struct {
    const char* lockedBy;
    QString folder;
  } keyCases[] = {
      {"", u"/tmp/users-own-keys"_s},
      {"/tmp/lab-cfg:1", u"/tmp/users-own-keys"_s},
      {"/etc/orvane-upgrader/config:1", u"/etc/orvane-upgrader/trusted-keys"_s},
  };
  for (const auto& c : keyCases) {
    RunDefaults held;
    // An empty lockedBy leaves require-signature unlocked; otherwise the lock names its origin.
    if (*c.lockedBy) held.locked.insert(u"require-signature"_s, QString::fromLatin1(c.lockedBy));
    RunSettings withKeys = RunSettings::builtIn();
    withKeys.apply(held);
    // Only a lock from /etc/orvane-upgrader/config puts /etc's key folder first; when the rule is
    // unlocked or locked by another file, the environment's folder comes first.
    EXPECT_EQ(trustedKeyDirectories(withKeys.release).value(0), c.folder) << c.lockedBy;
    // The same must hold once the settings pass through the command line.
    const RunSettings ofLine = runSettingsOf(parseCommandLine(args({"--fleet", "targets.txt", "-B", "fw.bin"}), kExeDir, kCwd, held), withKeys);
    EXPECT_EQ(trustedKeyDirectories(ofLine.release).value(0), c.folder) << c.lockedBy << " (command line)";
  }
  qputenv("ORVANE_SYSTEM_TRUSTED_KEYS", keysBefore);

  // The command line's own loosenings refuse the run; its tightenings and other options pass.
  const QStringList fleet = args({"--fleet", "targets.txt", "-B", "fw.bin"});
  for (const char* option : {"--force", "--allow-downgrade"}) {
    const CommandLineOutcome o = parseCommandLine(fleet + args({option}), kExeDir, kCwd, effective);
    EXPECT_EQ(o.result, CommandLineResult::Refused) << option;
    ASSERT_FALSE(o.messages.isEmpty()) << option;
    // The refusal names the site's file and line that hold the setting.
    EXPECT_TRUE(o.messages.last().terminal.contains(u"is refused by the site's policy (/etc/cfg:"_s))
        << o.messages.last().terminal.toStdString();
  }
  // A user key folder on the command line is a loosening too, and it refuses the run.
  EXPECT_EQ(parseCommandLine(fleet + args({"--trusted-keys", "/home/u/keys"}), kExeDir, kCwd, effective).result,
            CommandLineResult::Refused);
  // --no-downgrade agrees with the site and --jobs is no safety setting, so the fleet runs.
  const CommandLineOutcome tightened = parseCommandLine(fleet + args({"--no-downgrade", "--jobs", "2"}), kExeDir, kCwd, effective);
  EXPECT_EQ(tightened.result, CommandLineResult::Fleet);
  // The run's settings from that command line still leave the user's own keys untrusted.
  EXPECT_FALSE(runSettingsOf(tightened, settings).release.userKeys);

  // allow-user-override = yes in the system's file: the user's values hold.
  RunDefaults open;
  ASSERT_TRUE(readConfigurationText("require-signature = yes\nallow-user-override = yes\n", u"/etc/cfg"_s, open).isEmpty());
  RunDefaults opened;
  applyConfigurationLayer(opened, open, true, false);
  RunDefaults relax;
  ASSERT_TRUE(readConfigurationText("require-signature = no\n", u"/home/u/cfg"_s, relax).isEmpty());
  // With allow-user-override = yes in the system's file, the user's loosening passes without a
  // line, and --allow-downgrade no longer refuses.
  EXPECT_TRUE(applyConfigurationLayer(opened, relax, false, opened.allowUserOverride.value_or(false)).isEmpty());
  EXPECT_EQ(opened.requireSignature, false);
  EXPECT_EQ(parseCommandLine(fleet + args({"--allow-downgrade"}), kExeDir, kCwd, opened).result, CommandLineResult::Fleet);
}

// The program as a user runs it: the site requires signatures, the user's file says no;
// an unsigned file is still refused (exit 5), one line says what was left out, and
// --show-config names the site's line.
TEST_F(UpgraderRun, TheSitesSignatureRuleSurvivesTheUsersFile) {
  // The user's configuration folder under the test home must exist before the file is written.
  QDir().mkpath(QFileInfo(home_.userConfigPath()).absolutePath());
  QFile system(home_.systemConfigPath()), user(home_.userConfigPath());
  ASSERT_TRUE(system.open(QIODevice::WriteOnly) && system.write("require-signature = yes\n") > 0);
  system.close();
  ASSERT_TRUE(user.open(QIODevice::WriteOnly) && user.write("require-signature = no\n") > 0);
  user.close();
  const QString bin = QDir(home_.homePath()).filePath(u"fw.bin"_s);
  QFile f(bin);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The firmware file the check reads; no signature file is written beside it.
  f.write(orvane::test::firmwareFile(200, 0x00120003, 0x0003000B));
  f.close();

  const ProgramRun check = run(args({"--check", "-B"}) + QStringList{bin});
  ASSERT_TRUE(check.finished);
  EXPECT_EQ(check.exitCode, 5) << check.standardError.toStdString();
  const QString err = QString::fromUtf8(check.standardError);
  // Exactly one left-out line: the user's require-signature = no, naming the first line of the
  // system file.
  EXPECT_EQ(err.count(u"left out: the site's policy"_s), 1) << err.toStdString();
  EXPECT_TRUE(err.contains(home_.userConfigPath() + u":1: require-signature = no left out: the site's policy ("_s +
                           home_.systemConfigPath() + u":1)"_s))
      << err.toStdString();

  const ProgramRun show = run(args({"--show-config"}));
  ASSERT_TRUE(show.finished);
  EXPECT_EQ(show.exitCode, 0);
  // --show-config prints the effective value with the system file's line and the rule that it is
  // only tightened.
  EXPECT_TRUE(show.standardOutput.contains(
      (u"require-signature = yes ("_s + home_.systemConfigPath() + u":1; the site's policy, only tightened)"_s).toUtf8()))
      << show.standardOutput.toStdString();
}

}  // namespace command_line_test
