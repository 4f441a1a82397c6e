// Build tool: writes the bash completion of orvane-upgrader from the option table
// (cli/OptionTable.h) into the file given, which the upgrader package installs.
//   orvane-write-completion OUTPUT
#include "cli/OptionTable.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: orvane-write-completion OUTPUT\n", stderr);
    return 2;
  }
  // Written whole or not at all: a failed build leaves no half script to install.
  QSaveFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "orvane-write-completion: cannot write %s: %s\n", argv[1],
                 file.errorString().toLocal8Bit().constData());
    return 1;
  }
  file.write(bashCompletionScript().toUtf8());
  if (!file.commit()) {
    std::fprintf(stderr, "orvane-write-completion: cannot write %s: %s\n", argv[1],
                 file.errorString().toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
