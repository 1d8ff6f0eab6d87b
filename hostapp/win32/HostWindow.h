// The host's own top-level window: the owner of the windows a filter opens.
#pragma once

// Creates the (hidden) host window once per process; null when no window can
// be created (no display), which only the About box and a dialog need.
void *HostWindowHandle();

// Moves the process onto a desktop of its own in a window station that is
// not shown, for a host whose jobs open no window.  The first call that
// lets pending messages run needs the thread's desktop window; on the
// shown desktop Wine makes that window in a desktop process of its own,
// which the first program of a session starts and waits for (0.2-0.3 s
// measured, in every host's first job) and which goes a second after the
// last one.  A desktop that is not shown gets its window at once, from the
// server.  Windows made there are never seen, so a job that opens the
// settings dialog must not come to such a host.  Called on the thread that
// runs the jobs, before any window or hook exists; false when the process
// stays where it was (its jobs then run as on the shown desktop).  A thread
// started later still opens the shown desktop when it first needs one,
// unless it joins.
bool UseUnseenDesktop();

// Moves the calling thread onto the desktop UseUnseenDesktop made; false
// when there is none (or the thread already has windows of its own).
bool JoinUnseenDesktop();
