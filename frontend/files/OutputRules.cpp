/*
 * Guards the files a run reads from being overwritten by the files it writes. The inputs are
 * reduced once to file identities in a KnownFiles; each output is then identified at check time
 * and compared with them and with the outputs listed before it. The first clash ends the check and
 * sets the message, while success leaves *error untouched.
 */
#include "files/OutputRules.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include "files/Files.h"

namespace {

// The suffix must be given in lower case, since only s is folded, and only its ASCII letters. For
// "A.4KF" and ".4kf", s becomes "a.4kf" and the comparison starts at 5 - 4 = 1.
bool EndsWithLowercase(std::string s, const char *suffix) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool SamePath(const std::string &a, const std::string &b) {
    return SameFile(IdentifyFile(a), IdentifyFile(b)) || AbsoluteTarget(a) == AbsoluteTarget(b);
}

std::vector<std::string> ModuleFiles(const std::string &where) {
    std::vector<std::string> files;
    struct stat st;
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
                *error = outputs[i].role + " " + Shown(outputs[i].path) + " would replace " +
                         inputs.files[k].role + " " + Shown(inputs.files[k].path) +
                         "; name another file";
                return false;
            }
        }
        // j stays below i, so each pair of outputs is tested once: three outputs give (1,0), (2,0)
        // and (2,1).
        for (size_t j = 0; j < i; ++j) {
            if (SamePath(outputs[i].path, outputs[j].path)) {
                *error = outputs[i].role + " " + Shown(outputs[i].path) + " and " +
                         outputs[j].role + " " + Shown(outputs[j].path) +
                         " are the same file; name another file";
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
