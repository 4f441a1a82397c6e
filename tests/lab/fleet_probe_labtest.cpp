// How a fleet finds its devices on a hostile network, with the real program inside the lab:
// one job per address that answered (its first record), whatever MACs the replies carry;
// MACs claimed by several addresses are named; replies that are ignored are counted; a
// limit that cut the probe short is said on standard error and in the summary, and such a
// plan never exits 0. Plans (--check) only: nothing is written to any device.
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdio>

namespace fleet_probe_labtest {

using namespace orvane::test;

namespace {

constexpr int kRunTimeoutMs = 180000;

QJsonObject device(int index, const QString& mac, const QString& name, const QJsonObject& faults = {}) {
  QJsonObject d = labMeterDevice(index, mac.toLatin1().constData(), name.toLatin1().constData());
  if (!faults.isEmpty()) d.insert("faults", faults);
  return d;
}

// Six well-behaved meters at labDeviceAddress(0..5), MACs 00-00-00-00-01-0N.
QJsonArray meters() {
  QJsonArray list;
  for (int i = 0; i < 6; ++i) list.append(device(i, QStringLiteral("00-00-00-00-01-0%1").arg(i), QStringLiteral("Meter %1").arg(i)));
  return list;
}

// Where the fleet's devices come from: a range, a /16 block on the upgrader's own link, or
// one discovery.
struct Source {
  const char* what;
  QByteArray targets;  // empty: "discover"
};

QList<Source> sources() {
  return {{"range", (labDeviceAddress(0) + "-" + labDeviceAddress(9) + "\n").toLatin1()},
          {"block", "10.77.0.0/16\n"},
          {"discover", {}}};
}

class FleetProbeLab : public LabProgramTest {
 protected:
  void SetUp() override {
    LabProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // For the meters of type 18.3, which run 3.10: a plan would upgrade each to 3.11.
    bin = windowkit::writeFile(home.tempPath(), "meter.bin",
                               windowkit::firmwareImage("00 12 00 03", "00 03 00 0B", "00 00 00 00", QByteArray(900, '\x42')));
    ASSERT_FALSE(bin.isEmpty());
  }

  // A plan over the source, as JSON lines.
  ProgramRun plan(const Source& source) {
    QString fleet = QStringLiteral("discover");
    if (!source.targets.isEmpty()) fleet = windowkit::writeFile(home.tempPath(), "targets.txt", source.targets);
    return home.run({"--fleet", fleet, "-B", bin, "--check", "--json"}, {}, kRunTimeoutMs);
  }

  QString bin;
};

// The summary (the last JSON line) and the addresses of the result lines, sorted.
struct Plan {
  QJsonObject summary;
  QStringList results;
};

Plan planOf(const ProgramRun& run) {
  Plan p;
  const QList<QJsonObject> lines = jsonLines(run.standardOutput);
  if (lines.isEmpty()) return p;
  p.summary = lines.last();
  for (const QJsonObject& o : lines)
    if (o.value("event") == "result") p.results << o.value("ip").toString();
  p.results.sort();
  return p;
}

QStringList addresses(std::initializer_list<int> indexes) {
  QStringList out;
  for (int i : indexes) out << labDeviceAddress(i);
  out.sort();
  return out;
}

// Beside six meters, a seventh device at index 6 that answers the probe its own way; the
// plan has one job for each of the seven addresses from every source, exit code 0, and the
// summary's notes as in the table (said on standard error too).
TEST_F(FleetProbeLab, EachAddressThatAnsweredIsOneJobWhateverItsReplies) {
  const QString conflict = "warning: MAC 00-00-00-00-01-02 is claimed by " + labDeviceAddress(2) + " and " +
                           labDeviceAddress(6) + " (each address is a device of its own here)";
  const struct {
    const char* what;
    QJsonObject seventh;
    QJsonArray conflicts;
    QStringList warnings;
  } cases[] = {
      {"a forged MAC: the seventh answers with the MAC of the meter at index 2",
       device(6, QStringLiteral("00-00-00-00-01-02"), QStringLiteral("Forger")),
       QJsonArray{QJsonObject{{"mac", "00-00-00-00-01-02"}, {"ips", QJsonArray{labDeviceAddress(2), labDeviceAddress(6)}}}},
       {conflict}},
      {"a flood: 13,300 further records with unique MACs, 1,000 a datagram (more than a discovery keeps)",
       device(6, QStringLiteral("00-00-00-00-01-06"), QStringLiteral("Flood"),
              {{"udpReplyDelayMs", 50}, {"udpFlood", QJsonObject{{"records", 13300}, {"perDatagram", 1000}}}}),
       {},
       {"ignored: 13300 further records of addresses that had answered already, 0 replies from addresses that were "
        "not asked"}},
      {"two MACs: its own record, then one more in a second datagram",
       device(6, QStringLiteral("00-00-00-00-01-06"), QStringLiteral("Twice"),
              {{"udpFlood", QJsonObject{{"records", 1}, {"perDatagram", 1}}}}),
       {},
       {"ignored: 1 further records of addresses that had answered already, 0 replies from addresses that were not "
        "asked"}},
  };
  for (const auto& c : cases) {
    QJsonArray devices = meters();
    devices.append(c.seventh);
    Simulator sim(QJsonObject{{"devices", devices}}, SimulatorOptions{false});
    ASSERT_TRUE(sim.started()) << c.what;
    for (const Source& source : sources()) {
      const ProgramRun run = plan(source);
      const std::string context = std::string(c.what) + ", " + source.what + "\n" + run.standardError.toStdString();
      ASSERT_TRUE(run.finished) << context;
      EXPECT_EQ(run.exitCode, 0) << context;
      const Plan p = planOf(run);
      EXPECT_EQ(p.results, addresses({0, 1, 2, 3, 4, 5, 6})) << context;
      EXPECT_EQ(p.summary.value("devices").toInt(), 7) << context;
      EXPECT_EQ(p.summary.value("counts").toObject().value("checked").toInt(), 7) << context;
      EXPECT_EQ(p.summary.value("limitHit"), QJsonValue(false)) << context;
      EXPECT_EQ(p.summary.value("macConflicts").toArray(), c.conflicts) << context;
      EXPECT_EQ(p.summary.value("warnings").toArray(), QJsonArray::fromStringList(c.warnings)) << context;
      for (const QString& line : c.warnings)
        EXPECT_TRUE(QString::fromUtf8(run.standardError).contains("orvane-upgrader: " + line)) << context;
    }
  }
}

TEST_F(FleetProbeLab, AFloodThatKeepsComingIsCountedAndALimitIsNeverSilent) {
  // Rounds of 19,000 records every 10 ms for 8 s, far longer than the reply wait. Whether
  // the probe takes them all in time depends on the machine: when it does, they are
  // counted and ignored; when it does not, that is a limit, said on standard error and in
  // the summary, and the plan does not exit 0. Either way the real devices are planned.
  QJsonArray devices = meters();
  devices.append(device(6, QStringLiteral("00-00-00-00-01-06"), QStringLiteral("Endless"),
                        {{"udpReplyDelayMs", 50},
                         {"udpFlood", QJsonObject{{"records", 19000}, {"perDatagram", 1900}, {"forMs", 8000},
                                                  {"everyMs", 10}}}}));
  Simulator sim(QJsonObject{{"devices", devices}}, SimulatorOptions{false});
  ASSERT_TRUE(sim.started());
  const ProgramRun run = plan(sources().first());
  ASSERT_TRUE(run.finished);
  const std::string context = run.standardError.toStdString();
  const Plan p = planOf(run);
  for (const QString& ip : addresses({0, 1, 2, 3, 4, 5})) EXPECT_TRUE(p.results.contains(ip)) << ip.toStdString();
  const bool limitHit = p.summary.value("limitHit").toBool();
  std::printf("endless flood: limit %s, exit code %d\n", limitHit ? "hit" : "not hit", run.exitCode);
  const QString limit = "limit: replies were still arriving when the reply wait ended (a host kept sending); "
                        "devices may be missing from this run";
  EXPECT_EQ(p.summary.value("warnings").toArray().contains(limit), limitHit) << context;
  EXPECT_EQ(QString::fromUtf8(run.standardError).contains("orvane-upgrader: " + limit), limitHit) << context;
  EXPECT_EQ(p.summary.value("exitCode").toInt(), run.exitCode) << context;
  if (limitHit) EXPECT_NE(run.exitCode, 0) << context;
  else EXPECT_EQ(run.exitCode, 0) << context;
  EXPECT_TRUE(QString::fromUtf8(run.standardError).contains(QRegularExpression(
      "orvane-upgrader: ignored: [1-9][0-9]* further records of addresses that had answered already")))
      << context;
}

TEST_F(FleetProbeLab, ABlockOnTheLinkIsAskedByOneBroadcastAndListsOnlyItsAddresses) {
  // A /16 on the upgrader's own link: one broadcast, not 65,534 requests each waiting on
  // neighbour resolution.
  Simulator sim(QJsonObject{{"devices", meters()}});
  ASSERT_TRUE(sim.started());
  const QString whole = windowkit::writeFile(home.tempPath(), "whole.txt", "10.77.0.0/16\n");
  const ProgramRun run = home.run({"--scan", "--targets", whole}, {}, kRunTimeoutMs);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  EXPECT_EQ(outputLines(run.standardOutput).size(), 6) << run.standardOutput.toStdString();
  for (int i = 0; i < 6; ++i) {
    const QList<QByteArray> received = sim.received(labDeviceAddress(i), 7010);
    EXPECT_EQ(received.size(), 1) << i;
  }
  bool broadcast = false;
  for (const QJsonObject& r : sim.records())
    if (r.value("proto") == "udp" && r.value("dir") == "in") broadcast = broadcast || r.value("to").toString().startsWith("255.255.255.255");
  EXPECT_TRUE(broadcast) << "no request reached the devices as a broadcast";

  // 27 addresses of the link, three of the devices among them: asked by a broadcast too,
  // which the other three devices answer as well.
  const QString some = windowkit::writeFile(home.tempPath(), "some.txt", "10.77.1.4-10.77.1.30\n");
  const ProgramRun part = home.run({"--scan", "--targets", some}, {}, kRunTimeoutMs);
  ASSERT_TRUE(part.finished);
  EXPECT_EQ(part.exitCode, 0) << part.standardError.toStdString();
  QStringList listed;
  for (const QString& line : outputLines(part.standardOutput)) listed << line.section('\t', 1, 1);
  listed.sort();
  EXPECT_EQ(listed, addresses({3, 4, 5}));
  EXPECT_EQ(outputLines(part.standardError),
            QStringList{"orvane-upgrader: ignored: 0 further records of addresses that had answered already, 3 "
                        "replies from addresses that were not asked"});
}

}  // namespace

}  // namespace fleet_probe_labtest
