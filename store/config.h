// Where the desk finds its database: the configuration file beside the
// executable and the fixed fallback name in the working directory.
#pragma once

#include <QString>

namespace store {

// The executable's path with its extension replaced by ".ini"; the
// extension starts at the last "." after the last "/", "\" or ":". A name
// without one gets ".ini" appended.
QString configFileName(const QString& executablePath);

// Reads one value of a Windows INI file: section and key names match
// without regard to case, blanks around the value are dropped, one pair of
// enclosing double or single quotes is removed, and the value is cut at
// 2047 characters. Returns `fallback` when the file, section or key is
// missing or unreadable.
QString readProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& fallback = QString());

// The name tried in the working directory when the configured path names
// no existing file.
inline constexpr const char* kFallbackDatabase = "quenk2013.mdb";

// What the desk opens at start, and what it must say first.
struct DatabaseChoice {
    // The database: the configured `[db] main` entry when it names an
    // existing file (not a folder) or a server address (postgresql:// or
    // postgres://); else the fallback name in the working directory when
    // that exists; else a configured path that is not there (yet): the
    // desk says why it cannot open it and keeps trying. Empty: nothing to
    // open.
    QString path;
    // With an empty path: why the configuration names nothing usable (the
    // configuration file unreadable, no entry), said in a box before the
    // empty desk shows.
    QString problem;
    // With the fallback opened although a configuration exists: why, said
    // on the desk's status line.
    QString notice;
    // No configuration and no fallback file: the desk ends without a word.
    bool silent = false;
};
DatabaseChoice chooseDatabaseFor(const QString& executablePath);

// The path of chooseDatabaseFor when it names an existing file or a
// server, else the empty text.
QString chooseDatabase(const QString& executablePath);

// The name this desk signs its record with: `[desk] name` of the
// configuration file, else the host name, else "Platz". Blanks around it
// are dropped and control characters become blanks, so it fits one field
// of a line.
QString deskName(const QString& executablePath);

}  // namespace store
