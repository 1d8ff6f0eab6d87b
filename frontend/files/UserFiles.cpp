/*
 * Decides which files a run may write, and carries the last settings from one run to the next.
 * Collision checks compare outputs with input identities taken beforehand, and the settings code
 * uses the same path comparison to stay off the run's other files. LoadLastSettings fills in the
 * path and the usable flag that SaveLastSettings relies on, so one LastSettings has to pass from
 * the first to the second.
 */
#include "files/UserFiles.h"

#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SettingsFile.h"
#include "files/Files.h"

namespace {


bool EndsWithLowercase(std::string s, const char *suffix) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    const size_t n = strlen(suffix);
    // The length test comes first because s.size() - n would wrap round for a name shorter than
    // the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool SamePath(const std::string &a, const std::string &b) {
    return SameFile(IdentifyFile(a), IdentifyFile(b)) || AbsoluteTarget(a) == AbsoluteTarget(b);
}

std::string UserName() {
    const char *user = getenv("USER");
    if (user && *user)
        return user;
    const struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "user";
}

}  // namespace

std::vector<std::string> ModuleFiles(const std::string &where) {
    std::vector<std::string> files;
    struct stat st;
    // A path that stat cannot examine gives an empty list, not an error. The name filter applies
    // only to a folder's direct entries; a path that is not a folder is returned whatever its
    // extension.
    if (stat(where.c_str(), &st) != 0)
        return files;
    if (!S_ISDIR(st.st_mode))
        return {where};
    if (DIR *dir = opendir(where.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (EndsWithLowercase(e->d_name, ".4kf"))
                files.push_back(where + "/" + e->d_name);
        closedir(dir);
    }
    return files;
}

KnownFiles IdentifyFiles(const std::vector<NamedFile> &files) {
    KnownFiles known;
    known.files = files;
    for (const NamedFile &f : files)
        known.ids.push_back(IdentifyFile(f.path));
    return known;
}

bool CheckCollisions(const KnownFiles &inputs, const std::vector<NamedFile> &outputs,
                     std::string *error) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FileId out = IdentifyFile(outputs[i].path);
        for (size_t k = 0; k < inputs.files.size(); ++k) {
            if (SameFile(out, inputs.ids[k])) {
                *error = outputs[i].role + " " + outputs[i].path + " would replace " +
                         inputs.files[k].role + " " + inputs.files[k].path + "; name another file";
                return false;
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (SamePath(outputs[i].path, outputs[j].path)) {
                *error = outputs[i].role + " " + outputs[i].path + " and " + outputs[j].role + " " +
                         outputs[j].path + " are the same file; name another file";
                return false;
            }
        }
    }
    return true;
}

bool CheckCollisions(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs,
                     std::string *error) {
    return CheckCollisions(IdentifyFiles(inputs), outputs, error);
}

std::string SettingsFilePath() {
    const char *chosen = getenv("WAVER_SETTINGS_FILE");
    if (chosen && *chosen)
        return chosen;
    const char *prefix = getenv("WINEPREFIX");
    // With WINEPREFIX=/p and USER=u the result is
    // /p/drive_c/users/u/AppData/Roaming/Waver/LastSettings.bin.
    const std::string base = prefix && *prefix ? prefix : WAVER_WINE_PREFIX;
    return base + "/drive_c/users/" + UserName() + "/AppData/Roaming/Waver/LastSettings.bin";
}

void LoadLastSettings(LastSettings *s, const std::vector<NamedFile> &others, std::string *note) {
    s->path = SettingsFilePath();
    // This runs before the file is looked for, so a settings path with no file yet is also caught
    // when an output would create it.
    for (const NamedFile &f : others) {
        if (SamePath(s->path, f.path)) {
            *note = "the settings file " + s->path + " is " + f.role +
                    " of this run; the last settings are neither read nor kept";
            s->usable = false;
            return;
        }
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path fails the S_ISREG test below.
    // When there is no file, usable stays true and a later save may create it.
    if (lstat(s->path.c_str(), &st) != 0)
        return;  // none yet: the host says so
    std::string error;
    // A file a little longer than ours is read, to tell another version of
    // ours from another program's file; a far larger one is neither.
    if (!S_ISREG(st.st_mode) || (size_t)st.st_size > 4 * kSettingsFileBytes ||
        !ReadSmallFile(s->path, 4 * kSettingsFileBytes, "the settings file", &s->bytes, &error) ||
        !HasSettingsMark(s->bytes)) {
        *note = s->path + " is not a settings file of this program; it is neither read nor "
                          "replaced (set WAVER_SETTINGS_FILE to use another file)";
        s->usable = false;
        s->bytes.clear();
        return;
    }
    std::vector<uint8_t> block;
    // The parsed block serves only as a test and is discarded; s->bytes keeps the file as read.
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
    // Keeping nothing counts as success and leaves *error unset, so true does not prove that a
    // file was written.
    if (!s.usable || block.size() != kSettingsBlockBytes)
        return true;
    // The folders above the file, as far as they are missing.
    for (size_t i = 1; i < s.path.size(); ++i)
        if (s.path[i] == '/')
            mkdir(s.path.substr(0, i).c_str(), 0777);
    // For /a/b/c.bin the loop above tries /a and then /a/b, parents first. Its results go
    // unchecked because mkdir also fails for a folder that already exists.
    std::vector<uint8_t> bytes;
    return FormatSettingsFile(std::vector<uint8_t>(block.begin(), block.end()), &bytes, error) &&
           WriteWholeFile(s.path, bytes, error);
}
