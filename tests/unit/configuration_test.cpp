// The configuration files: each line's reading and refusal ("FILE:LINE: why"), the system's
// file under the user's, and files that cannot be read.
#include "support/GlobalStateGuard.h"

#include "runs/Configuration.h"
#include "runs/RunSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace configuration_test {

namespace {

using namespace Qt::StringLiterals;
using orvane::test::GlobalStateGuard;

TEST(Configuration, ReadsEveryKey) {
  RunDefaults d;
  const QString refusal = readConfigurationText(
      "# site defaults\n"
      "jobs = 4\n"
      "\n"
      "  restart-timeout=300   # the slow meters\r\n"
      "skip-current = yes\n"
      "no-downgrade = false\n"
      "require-signature = yes\n"
      "trusted-keys = /srv/keys\n"
      "probe-jobs = 16\n",
      u"cfg"_s, d);
  EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
  EXPECT_EQ(d.jobs, 4);
  EXPECT_EQ(d.probeJobs, 16);
  // Each value keeps the file and line that set it.
  EXPECT_EQ(d.origins.value(u"jobs"_s), u"cfg:2"_s);
  EXPECT_EQ(d.origins.value(u"restart-timeout"_s), u"cfg:4"_s);
  EXPECT_EQ(d.origins.value(u"probe-jobs"_s), u"cfg:9"_s);
  EXPECT_EQ(d.restartTimeoutS, 300);
  EXPECT_EQ(d.skipCurrent, true);
  EXPECT_EQ(d.noDowngrade, false);
  EXPECT_EQ(d.requireSignature, true);
  EXPECT_EQ(d.trustedKeys, u"/srv/keys"_s);
}

TEST(Configuration, RefusesABadLineWithItsFileAndLine) {
  const struct {
    QByteArray text;
    QString refusal;
  } cases[] = {
      {"jobs = 65\n", u"cfg:1: jobs = 65: expected a whole number from 1 to 64"_s},
      {"# x\njobs = four\n", u"cfg:2: jobs = four: expected a whole number from 1 to 64"_s},
      {"restart-timeout = 0\n", u"cfg:1: restart-timeout = 0: expected a whole number of seconds from 1 to 3600"_s},
      {"skip-current = maybe\n", u"cfg:1: skip-current = maybe: expected yes or no"_s},
      {"no-downgrade =\n", u"cfg:1: no-downgrade = : expected yes or no"_s},
      {"skip_current = yes\n",
       u"cfg:1: unknown key \"skip_current\" (the keys: jobs, probe-jobs, restart-timeout, skip-current, no-downgrade, require-signature, trusted-keys, allow-user-override, metrics-file, site, mqtt-broker, mqtt-topic, mqtt-ca-file, mqtt-cert-file, mqtt-key-file, mqtt-username, mqtt-password-file)"_s},
      {"jobs 4\n", u"cfg:1: expected \"key = value\" (the keys: jobs, probe-jobs, restart-timeout, skip-current, no-downgrade, require-signature, trusted-keys, allow-user-override, metrics-file, site, mqtt-broker, mqtt-topic, mqtt-ca-file, mqtt-cert-file, mqtt-key-file, mqtt-username, mqtt-password-file)"_s},
      {"jobs = 4\njobs = 5\n", u"cfg:2: jobs is set twice in this file"_s},
      {"probe-jobs = 0\n", u"cfg:1: probe-jobs = 0: expected a whole number from 1 to 64"_s},
      {"require-signature = sometimes\n", u"cfg:1: require-signature = sometimes: expected yes or no"_s},
      {"trusted-keys = keys\n", u"cfg:1: trusted-keys = keys: expected the absolute path of a folder"_s},
      {"jobs = 4\x1b[2J\n", u"cfg:1: the line holds a control character"_s},
      {"jobs = \xff\n", u"cfg:1: the line is not valid UTF-8"_s},
  };
  for (const auto& c : cases) {
    RunDefaults d;
    d.jobs = 2;
    EXPECT_EQ(readConfigurationText(c.text, u"cfg"_s, d), c.refusal) << c.text.toStdString();
    // A refused file changes nothing.
    EXPECT_EQ(d.jobs, 2) << c.text.toStdString();
  }
}

class ConfigurationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    system = dir.filePath(u"etc-config"_s);
    user = dir.filePath(u"xdg/orvane-upgrader/config"_s);
    ASSERT_TRUE(QDir().mkpath(dir.filePath(u"xdg/orvane-upgrader"_s)));
    guard.setEnv("ORVANE_SYSTEM_CONFIG", system.toUtf8());
    guard.setEnv("XDG_CONFIG_HOME", dir.filePath(u"xdg"_s).toUtf8());
  }
  static void write(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  QTemporaryDir dir;
  GlobalStateGuard guard;
  QString system, user;
};

TEST_F(ConfigurationFiles, TheUsersFileOverTheSystems) {
  EXPECT_EQ(userConfigurationPath(), user);
  // Neither file: nothing read, nothing refused.
  ConfigurationOutcome none = loadConfiguration();
  EXPECT_TRUE(none.refusal.isEmpty());
  EXPECT_TRUE(none.filesRead.isEmpty());
  EXPECT_FALSE(none.defaults.jobs.has_value());

  write(system, "jobs = 4\nskip-current = yes\n");
  write(user, "jobs = 16\n");
  const ConfigurationOutcome both = loadConfiguration();
  EXPECT_TRUE(both.refusal.isEmpty()) << both.refusal.toStdString();
  EXPECT_EQ(both.filesRead, (QStringList{system, user}));
  EXPECT_EQ(both.defaults.jobs, 16);
  EXPECT_EQ(both.defaults.skipCurrent, true);

  write(user, "jobs = 16\nno-downgrade = perhaps\n");
  EXPECT_EQ(loadConfiguration().refusal, user + u":2: no-downgrade = perhaps: expected yes or no"_s);
}

// The run settings: the built-in ones, the system's file over them, the user's over that;
// each value set by a file says which file and line set it.
TEST_F(ConfigurationFiles, RunSettingsSayWhichFileSetWhat) {
  write(system, "jobs = 4\nskip-current = yes\nrestart-timeout = 300\n");
  write(user, "jobs = 16\nprobe-jobs = 2\n");
  const RunSettingsLoad load = loadRunSettings();
  ASSERT_TRUE(load.refusal.isEmpty()) << load.refusal.toStdString();
  EXPECT_EQ(load.filesRead, (QStringList{system, user}));
  const RunSettings& s = load.settings;
  EXPECT_EQ(s.jobs, 16);
  EXPECT_EQ(s.probeJobs, 2);
  EXPECT_EQ(s.engine.restartTimeoutMs, 300000);
  EXPECT_TRUE(s.skipCurrentFor(false));
  // Not set anywhere: each run's own default.
  EXPECT_FALSE(s.noDowngradeFor(false));
  EXPECT_TRUE(s.noDowngradeFor(true));
  EXPECT_EQ(s.originLines(), (QStringList{u"jobs = 16 ("_s + user + u":1)"_s, u"probe-jobs = 2 ("_s + user + u":2)"_s,
                                          u"restart-timeout = 300 ("_s + system + u":3)"_s,
                                          u"skip-current = yes ("_s + system + u":2)"_s}));

  // No file: the built-in settings, and nothing to say about them.
  QFile::remove(system);
  QFile::remove(user);
  const RunSettingsLoad none = loadRunSettings();
  EXPECT_EQ(none.settings.jobs, kFleetJobsDefault);
  EXPECT_EQ(none.settings.restartTimeoutS(), 60);
  EXPECT_TRUE(none.settings.originLines().isEmpty());

  // A refused file refuses the settings.
  write(user, "probe-jobs = 65\n");
  EXPECT_EQ(loadRunSettings().refusal, user + u":1: probe-jobs = 65: expected a whole number from 1 to 64"_s);
}

// The site's own file is read whatever the environment names: ORVANE_SYSTEM_CONFIG pointing
// elsewhere (or nowhere) adds a file, it never takes the site's policy away.
TEST_F(ConfigurationFiles, TheSitesFileHoldsWhateverTheEnvironmentSays) {
  const QString site = dir.filePath(u"site-config"_s);
  write(site, "require-signature = yes\nno-downgrade = yes\n");
  write(user, "require-signature = no\n");
  // A file of the user's own, named as the system's, that tries to open the policy.
  const QString opener = dir.filePath(u"users-system-config"_s);
  write(opener, "allow-user-override = yes\nno-downgrade = no\n");
  const struct {
    QString named;
    QStringList read;
    int refused;
  } cases[] = {
      {u"/nonexistent/config"_s, {site, user}, 1},
      {opener, {site, opener, user}, 3},
  };
  for (const auto& c : cases) {
    guard.setEnv("ORVANE_SYSTEM_CONFIG", c.named.toUtf8());
    const ConfigurationOutcome load = loadConfiguration(site);
    ASSERT_TRUE(load.refusal.isEmpty()) << load.refusal.toStdString();
    EXPECT_EQ(load.filesRead, c.read) << c.named.toStdString();
    EXPECT_EQ(load.defaults.requireSignature, true) << c.named.toStdString();
    EXPECT_EQ(load.defaults.noDowngrade, true) << c.named.toStdString();
    EXPECT_FALSE(load.defaults.allowUserOverride.value_or(false)) << c.named.toStdString();
    EXPECT_EQ(load.overridesRefused.size(), c.refused) << load.overridesRefused.join(u'\n').toStdString();
  }
}

TEST_F(ConfigurationFiles, AFileThatCannotBeReadRefuses) {
  ASSERT_TRUE(QDir().mkpath(system));  // a folder where the file should be
  EXPECT_EQ(loadConfiguration().refusal, system + u": not a regular file"_s);
  ASSERT_TRUE(QDir().rmdir(system));
  write(system, QByteArray(64 * 1024 + 1, '#'));
  EXPECT_EQ(loadConfiguration().refusal, system + u": 65537 bytes, more than a configuration file may have (65536)"_s);
  // A dangling link is no file at all: skipped like a missing one.
  QFile::remove(system);
  ASSERT_EQ(::symlink("/nonexistent/orvane", system.toLocal8Bit().constData()), 0);
  EXPECT_TRUE(loadConfiguration().refusal.isEmpty());
}

}  // namespace

}  // namespace configuration_test
