/*
 * Keeps a loaded filter module together with the data slot and settings block that outlive a
 * single run. BeginSession comes first and EndSession last, with settings copied in and out
 * between them.
 */
#include "run/Session.h"

#include <string.h>

#include "host/PluginLib.h"

// The old contents are overwritten without being released, and windowless goes back to false, so
// it has to be set afterwards.
bool BeginSession(const std::string &modulePath, const FilterTraits &traits, HostSession *session,
                  std::string *error) {
    *session = HostSession();
    session->traits = traits;
    return LoadFilterModule(modulePath, &session->module, error);
}

// Both blocks are released and their fields cleared before the module is unloaded.
void EndSession(HostSession *session) {
    if (session->dataSlot)
        DisposePtr((void *)session->dataSlot);
    if (session->paramsHandle)
        DisposeHandle(session->paramsHandle);
    session->dataSlot = 0;
    session->paramsHandle = nullptr;
    UnloadFilterModule(&session->module);
}

bool SetSessionSettings(HostSession *session, const uint8_t *block) {
    if (!block) {
        if (session->paramsHandle)
            DisposeHandle(session->paramsHandle);
        session->paramsHandle = nullptr;
        return true;
    }
    // An existing handle is reused and must already hold settingsBytes bytes.
    if (!session->paramsHandle)
        session->paramsHandle = NewHandle(session->traits.settingsBytes);
    if (!session->paramsHandle)
        return false;
    memcpy(*session->paramsHandle, block, (size_t)session->traits.settingsBytes);
    return true;
}

bool GetSessionSettings(const HostSession &session, std::vector<uint8_t> *block) {
    block->clear();
    if (!session.paramsHandle || !*session.paramsHandle)
        return false;
    const uint8_t *p = (const uint8_t *)*session.paramsHandle;
    block->assign(p, p + session.traits.settingsBytes);
    return true;
}
