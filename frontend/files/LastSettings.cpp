#include "files/LastSettings.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SettingsFile.h"
#include "files/Files.h"
#include "files/Places.h"

namespace {

// The settings say what the user last did: readable by the user alone.
const mode_t kSettingsFileMode = 0600;

std::string UserName() {
    const char *user = getenv("USER");
    if (user && *user)
        return user;
    const struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "user";
}

}  // namespace

std::string SettingsFilePath() {
    const char *chosen = getenv("WAVER_SETTINGS_FILE");
    if (chosen && *chosen)
        return chosen;
    const std::string own = OwnSettingsFile();
    if (!own.empty())
        return own;
    const char *prefix = getenv("WINEPREFIX");
    const std::string base = prefix && *prefix ? prefix : OwnWinePrefix();
    return base + "/drive_c/users/" + UserName() + "/AppData/Roaming/Waver/LastSettings.bin";
}

namespace {

// The user's own settings file (installed): its folder must be the user's
// alone, and a file kept where Waver kept it before is taken over once.
// False with a note when the folder cannot be used.
bool ReadyOwnSettings(const std::string &path, std::string *note) {
    std::string error;
    struct stat st;
    if (lstat(FolderOf(path).c_str(), &st) == 0 && !MakeStateFolder(FolderOf(path), &error)) {
        *note = error + "; the last settings are neither read nor kept";
        return false;
    }
    const std::string former = FormerSettingsFile(UserName());
    std::vector<uint8_t> bytes;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT && lstat(former.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) &&
        ReadSmallFile(former, 4 * kSettingsFileBytes, "the settings file", &bytes, &error) &&
        HasSettingsMark(bytes) && MakeStateFolder(FolderOf(path), &error) &&
        WriteWholeFile(path, bytes, &error, kSettingsFileMode))
        *note = "took over the last settings from " + Shown(former) + " into " + Shown(path);
    return true;
}

}  // namespace

void LoadLastSettings(LastSettings *s, const std::vector<NamedFile> &others, std::string *note) {
    s->path = SettingsFilePath();
    for (const NamedFile &f : others) {
        if (SamePath(s->path, f.path)) {
            *note = "the settings file " + Shown(s->path) + " is " + f.role +
                    " of this run; the last settings are neither read nor kept";
            s->usable = false;
            return;
        }
    }
    if (s->path == OwnSettingsFile() && !ReadyOwnSettings(s->path, note)) {
        s->usable = false;
        return;
    }
    struct stat st;
    if (lstat(s->path.c_str(), &st) != 0)
        return;  // none yet: the host says so
    std::string error;
    // A file a little longer than ours is read, to tell another version of
    // ours from another program's file; a far larger one is neither.
    if (!S_ISREG(st.st_mode) || (size_t)st.st_size > 4 * kSettingsFileBytes ||
        !ReadSmallFile(s->path, 4 * kSettingsFileBytes, "the settings file", &s->bytes, &error) ||
        !HasSettingsMark(s->bytes)) {
        *note = Shown(s->path) + " is not a settings file of this program; it is neither read nor "
                          "replaced (set WAVER_SETTINGS_FILE to use another file)";
        s->usable = false;
        s->bytes.clear();
        return;
    }
    std::vector<uint8_t> block;
    if (ParseSettingsFile(s->bytes, s->path, &block, &error) != kSettingsLoaded) {
        // Another version's settings are its to keep: a later run of that
        // version still finds them.
        *note = error + " and not replaced";
        s->usable = false;
        s->bytes.clear();
        return;
    }
    s->present = true;
}

std::string SettingsFileOf(const std::string &block) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!FormatSettingsFile(std::vector<uint8_t>(block.begin(), block.end()), &bytes, &error))
        return std::string();
    return std::string(bytes.begin(), bytes.end());
}

bool SaveLastSettings(const LastSettings &s, const std::string &block, std::string *error) {
    if (!s.usable || block.size() != kSettingsBlockBytes)
        return true;
    // The folders above the file, as far as they are missing: the user's
    // own folder, private, or those in the prefix.
    if (s.path == OwnSettingsFile()) {
        if (!MakeStateFolder(FolderOf(s.path), error))
            return false;
    } else {
        for (size_t i = 1; i < s.path.size(); ++i)
            if (s.path[i] == '/')
                mkdir(s.path.substr(0, i).c_str(), 0777);
    }
    std::vector<uint8_t> bytes;
    return FormatSettingsFile(std::vector<uint8_t>(block.begin(), block.end()), &bytes, error) &&
           WriteWholeFile(s.path, bytes, error, kSettingsFileMode);
}
