// waverhost: the host application.  Arguments arrive as UTF-16 from the
// system and are handled as UTF-8; output is written as UTF-8 bytes.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <iostream>

#include "Commands.h"
#include "Text.h"

int main() {
    // Binary mode: no CR is added before each LF on the terminal.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i)
        args.push_back(WideToUtf8(wide[i]));
    if (wide)
        LocalFree(wide);
    const int code = RunCommand(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
