// The settings dialog's procedure; the runner creates the dialog from
// template 16001 with it.  The module exports it under its plain name
// (Waver.def), as a stdcall function would otherwise carry a decorated one.
#pragma once

#include <windows.h>

extern "C" INT_PTR CALLBACK WaverDlgProc(HWND dialog, UINT message, WPARAM first, LPARAM second);
