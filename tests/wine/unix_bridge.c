/* Runs a Linux program for the Windows tests under Wine: the tests check
 * what the Windows build wrote with the Linux mdb-export, as on Linux.
 *
 * Wine starts a Linux program from CreateProcess but hands it none of our
 * handles and us no process to wait for. So a small shell script beside
 * this bridge (NAME-unix) runs the program with its output in files and
 * writes the exit code last; the bridge waits for that, then passes the
 * output on. Arguments that are Windows paths become Linux paths. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

typedef char*(CDECL* UnixName)(const WCHAR*);

static int isWindowsPath(const WCHAR* a)
{
    return ((a[0] >= L'A' && a[0] <= L'Z') || (a[0] >= L'a' && a[0] <= L'z')) && a[1] == L':' &&
           (a[2] == L'\\' || a[2] == L'/');
}

/* Appends one argument in the quoting CommandLineToArgvW undoes. */
static void quote(WCHAR* out, const WCHAR* a)
{
    wcscat(out, L" \"");
    size_t n = wcslen(out);
    for (const WCHAR* p = a;; ++p) {
        size_t slashes = 0;
        while (*p == L'\\') {
            ++p;
            ++slashes;
        }
        if (!*p || *p == L'"') {
            size_t twice = slashes * 2 + (*p == L'"');
            while (twice--)
                out[n++] = L'\\';
            if (!*p)
                break;
            out[n++] = L'"';
        } else {
            while (slashes--)
                out[n++] = L'\\';
            out[n++] = *p;
        }
    }
    out[n++] = L'"';
    out[n] = 0;
}

/* Appends a Windows path as the Linux path Wine maps it to. */
static void quoteUnixPath(WCHAR* out, const WCHAR* path, UnixName unixName)
{
    char* u = unixName(path);
    WCHAR w[4096];
    MultiByteToWideChar(CP_UTF8, 0, u ? u : "", -1, w, 4096);
    quote(out, w);
}

int wmain(int argc, WCHAR** argv)
{
    UnixName unixName = (UnixName)GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
    if (!unixName) {
        fputs("Diese Brücke läuft nur unter Wine.\n", stderr);
        return 2;
    }
    WCHAR self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    WCHAR* dot = wcsrchr(self, L'.');
    if (dot)
        *dot = 0;
    wcscat(self, L"-unix");

    /* The program's output, error output and exit code come back through
     * files beside a temporary name: Wine gives a Linux program none of
     * our handles. The script takes that name off first. */
    WCHAR folder[MAX_PATH], base[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    if (!GetTempFileNameW(folder, L"ubr", 0, base))
        return 2;

    size_t size = wcslen(self) + 2 * wcslen(base) + 4096;
    for (int i = 1; i < argc; ++i)
        size += 2 * wcslen(argv[i]) + 4096;
    WCHAR* full = calloc(size, sizeof(WCHAR));
    wcscpy(full, L"\"");
    wcscat(full, self);
    wcscat(full, L"\"");
    quoteUnixPath(full, base, unixName);
    for (int i = 1; i < argc; ++i) {
        if (isWindowsPath(argv[i]))
            quoteUnixPath(full, argv[i], unixName);
        else
            quote(full, argv[i]);
    }

    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, full, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "Das Linux-Programm %ls startet nicht (Fehler %lu).\n", self, GetLastError());
        return 2;
    }
    WCHAR name[MAX_PATH + 8];
    swprintf(name, MAX_PATH + 8, L"%ls.rc", base);
    FILE* rc = NULL;
    for (int waited = 0; !(rc = _wfopen(name, L"rb")); waited += 10) {
        if (waited > 120000) {
            fputs("Das Linux-Programm endet nicht.\n", stderr);
            return 2;
        }
        Sleep(10);
    }
    int code = 2;
    if (fscanf(rc, "%d", &code) != 1)
        code = 2;
    fclose(rc);
    DeleteFileW(name);
    const WCHAR* parts[2] = {L"out", L"err"};
    DWORD which[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        swprintf(name, MAX_PATH + 8, L"%ls.%ls", base, parts[i]);
        HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        char buffer[65536];
        DWORD got, put;
        while (f != INVALID_HANDLE_VALUE && ReadFile(f, buffer, sizeof buffer, &got, NULL) && got > 0)
            for (DWORD done = 0; done < got; done += put)
                if (!WriteFile(GetStdHandle(which[i]), buffer + done, got - done, &put, NULL))
                    break;
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
        DeleteFileW(name);
    }
    DeleteFileW(base);
    return code;
}
