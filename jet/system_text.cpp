// German words for the system's error numbers, shared by both systems' file
// access: the Windows side maps its error codes onto these numbers first.
#include "jet/file_io.h"

#include <cerrno>

namespace jet::io {

std::string systemText(int error)
{
    switch (error) {
    case ENOENT: return "Datei nicht gefunden";
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EROFS: return "das Laufwerk ist schreibgeschützt";
    case ENOSPC: return "das Laufwerk ist voll";
#ifdef EDQUOT
    case EDQUOT: return "der zugeteilte Platz auf dem Laufwerk ist aufgebraucht";
#endif
    case EFBIG: return "die Datei wird zu groß für das Laufwerk";
    case EEXIST: return "die Datei gibt es schon";
    case EISDIR: return "ist ein Verzeichnis";
    case ENOTDIR: return "ein Teil des Pfads ist kein Verzeichnis";
    case EIO: return "Ein-/Ausgabefehler";
    case EMFILE:
    case ENFILE: return "zu viele offene Dateien";
    case EBUSY: return "die Datei ist von einem anderen Programm exklusiv geöffnet";
    case EAGAIN: return "der Bereich ist von einem anderen Programm gesperrt";
    case ENAMETOOLONG: return "der Pfad ist zu lang";
    case ELOOP: return "unter dem Namen liegt ein symbolischer Verweis";
    case ENOMEM: return "zu wenig Arbeitsspeicher";
    default: return "Systemfehler " + std::to_string(error);
    }
}

}  // namespace jet::io
