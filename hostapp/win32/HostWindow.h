// The host's own top-level window: the owner of the windows a filter opens.
#pragma once

// Creates the (hidden) host window once per process; null when no window can
// be created (no display), which only the About box and a dialog need.
void *HostWindowHandle();
