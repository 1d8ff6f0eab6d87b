#include "apply/DialogNeeds.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

bool ScriptShowsDialog(const std::vector<uint8_t> &script) {
    // A script that gives "showDialog" twice shows nothing: the host
    // refuses it with that reason, which a display's absence would hide.
    int given = 0;
    const nlohmann::json::parser_callback_t count = [&given](int depth,
                                                             nlohmann::json::parse_event_t event,
                                                             nlohmann::json &parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "showDialog")
            ++given;
        return true;
    };
    const nlohmann::json j = nlohmann::json::parse(script.begin(), script.end(), count, false);
    if (!j.is_object() || given > 1)
        return false;
    const auto found = j.find("showDialog");
    return found != j.end() && found->is_boolean() && found->get<bool>();
}

namespace {

// Connects to a local X server's socket: the abstract one Xorg and Xvfb
// listen on, else the file in /tmp/.X11-unix.
bool LocalDisplayAnswers(const std::string &number) {
    for (int abstract = 1; abstract >= 0; --abstract) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + number;
        memcpy(address.sun_path + abstract, path.c_str(), path.size());
        // An abstract name starts with a zero byte, which the size counts: for ":0" the path is 17
        // bytes, so 18 here, and 17 for the file.
        const socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + abstract + path.size());
        const bool ok = connect(fd, (struct sockaddr *)&address, size) == 0;
        close(fd);
        if (ok)
            return true;
    }
    return false;
}

}  // namespace

bool DisplayReachable() {
    const char *display = getenv("DISPLAY");
    if (!display || !*display)
        return false;
    const std::string name = display;
    if (name[0] != ':')
        return true;  // a remote display: the host's connection tells
    // Drops the screen: ":1.0" has its dot at 2, so one character, "1", is kept.
    const std::string number = name.substr(1, name.find('.') == std::string::npos
                                                   ? std::string::npos
                                                   : name.find('.') - 1);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
           LocalDisplayAnswers(number);
}
