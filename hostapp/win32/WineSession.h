// The Wine session a host starts in.
#pragma once

// Under Wine, a program started from Linux first waits for Wine to boot
// its session: the session's first program makes the event
// \KernelObjects\__wineboot_event and starts wineboot, which sets it once
// the session's services run; the programs that find the event wait for
// it.  A windowless host is started with wineboot turned off (the front
// end's HostEnvironment), so a program that found such a host's event,
// another host of a batch starting at the same moment, would wait for
// minutes.  Sets the event, which releases them; by the time a host gets
// here its own start either waited for a boot or started none, so this
// never cuts a running boot short.  Does nothing on Windows, where
// ntdll exports no wine_get_version.
void ReleaseBootWaiters();
