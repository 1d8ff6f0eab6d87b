// Reading a script file.  The parsing is Script.cpp's, which reads no files,
// so that the same code can be checked natively on bytes from anywhere.
#include "Script.h"

#include "FileIo.h"
#include "FileSize.h"

bool LoadScriptFile(const std::string &path, Script *script, std::string *error) {
    uint64_t size = 0;
    if (FileSizeOf(path, &size) && size > kMaxScriptBytes) {
        *error = path + ": the script has " + std::to_string(size) +
                 " bytes; a script may have at most " + std::to_string(kMaxScriptBytes) + " (1 MiB)";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error))
        return false;
    return ParseScript(std::string(bytes.begin(), bytes.end()), path, script, error);
}
