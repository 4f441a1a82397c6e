// The manual page, its source, the bash completion the build wrote and --help name exactly
// the options of the option table (cli/OptionTable.h): an option added to the table without
// its page (or a page that keeps an option the table dropped) fails here.
#include "cli/CommandLine.h"
#include "cli/OptionTable.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

namespace man_page_test {

namespace {

using OptionSet = QSet<QString>;

// Every token that starts with '-' or "--" followed by a letter or '?', not glued to a
// word before it ("case-sensitive", "SHA-256" and dates are not options).
OptionSet optionTokens(const QString& text) {
  static const QRegularExpression token(QStringLiteral("(?<![\\w-])(--?[A-Za-z?][A-Za-z0-9-]*)"));
  OptionSet options;
  for (auto it = token.globalMatch(text); it.hasNext();) options.insert(it.next().captured(1));
  return options;
}

QString readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// The lines from `heading` up to (not including) the next line matching `nextHeading`.
QString section(const QString& text, const QString& heading, const QRegularExpression& nextHeading) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  const qsizetype start = lines.indexOf(heading);
  if (start < 0) return {};
  QStringList body;
  for (qsizetype i = start + 1; i < lines.size() && !nextHeading.match(lines[i]).hasMatch(); ++i) body << lines[i];
  return body.join(QLatin1Char('\n'));
}

// A rendered page as plain text: "\-" is a dash, font changes ("\fB", "\fR") vanish.
QString roffToText(QString roff) {
  roff.replace(QStringLiteral("\\-"), QStringLiteral("-"));
  roff.remove(QRegularExpression(QStringLiteral("\\\\f[A-Z]")));
  return roff;
}

QStringList sorted(const OptionSet& set) {
  QStringList list(set.begin(), set.end());
  list.sort();
  return list;
}

std::string describe(const OptionSet& set) { return sorted(set).join(QLatin1Char(' ')).toStdString(); }

OptionSet tableOptions() {
  const QStringList names = allOptionNames();
  return OptionSet(names.begin(), names.end());
}

void expectTableOptions(const OptionSet& documented, const char* where) {
  const OptionSet table = tableOptions();
  EXPECT_EQ(sorted(documented), sorted(table))
      << where << " lacks: " << describe(table - documented) << "; has beyond the table: " << describe(documented - table);
}

TEST(ManPage, SourceOptionsSectionNamesEveryTableOption) {
  const QString source = readText(QStringLiteral(ORVANE_SOURCE_DIR "/packaging/orvane-upgrader.1.scd"));
  ASSERT_FALSE(source.isEmpty());
  const QString options = section(source, QStringLiteral("# OPTIONS"), QRegularExpression(QStringLiteral("^# ")));
  ASSERT_FALSE(options.isEmpty());
  expectTableOptions(optionTokens(options), "OPTIONS of orvane-upgrader.1.scd");
  // Each option has an entry of its own: its name in bold at the start of a line.
  for (const OptionSpec& option : optionTable()) {
    const QRegularExpression entry(QStringLiteral("^(\\*[^\\n]*, )?\\*%1\\*").arg(QRegularExpression::escape(
                                       QLatin1String(option.name))),
                                   QRegularExpression::MultilineOption);
    EXPECT_TRUE(entry.match(options).hasMatch()) << option.name;
  }
  // The synopsis shows only options that exist.
  const QString synopsis = section(source, QStringLiteral("# SYNOPSIS"), QRegularExpression(QStringLiteral("^# ")));
  ASSERT_FALSE(synopsis.isEmpty());
  EXPECT_TRUE((optionTokens(synopsis) - tableOptions()).isEmpty()) << describe(optionTokens(synopsis) - tableOptions());
}

TEST(ManPage, RenderedPageNamesEveryTableOption) {
  const QString page = readText(QStringLiteral(ORVANE_MAN_PAGE));
  if (page.isEmpty()) GTEST_SKIP() << "the manual page was not built (no scdoc): " << ORVANE_MAN_PAGE;
  const QString options = section(page, QStringLiteral(".SH OPTIONS"), QRegularExpression(QStringLiteral("^\\.SH ")));
  ASSERT_FALSE(options.isEmpty());
  expectTableOptions(optionTokens(roffToText(options)), "OPTIONS of the rendered page");
}

TEST(ManPage, HelpNamesEveryTableOption) { expectTableOptions(optionTokens(usageText()), "--help"); }

TEST(ManPage, BashCompletionOffersEveryTableOption) {
  const QString script = readText(QStringLiteral(ORVANE_BASH_COMPLETION));
  ASSERT_FALSE(script.isEmpty()) << ORVANE_BASH_COMPLETION;
  const auto m = QRegularExpression(QStringLiteral("options=\"([^\"]*)\"")).match(script);
  ASSERT_TRUE(m.hasMatch());
  expectTableOptions(optionTokens(m.captured(1)), "the bash completion");
  // After an option that takes a value the completion offers its values, not options: every
  // such option has its arm in the "case $prev" list.
  OptionSet arms;
  static const QRegularExpression arm(QStringLiteral("^    (-[^ )\\n]*)\\)$"), QRegularExpression::MultilineOption);
  for (auto it = arm.globalMatch(script); it.hasNext();) {
    for (const QString& name : it.next().captured(1).split(u'|')) arms.insert(name);
  }
  OptionSet valueOptions;
  for (const OptionSpec& option : optionTable()) {
    if (option.takesValue()) valueOptions.insert(QLatin1String(option.name));
  }
  EXPECT_EQ(sorted(arms), sorted(valueOptions));
}

}  // namespace

}  // namespace man_page_test
