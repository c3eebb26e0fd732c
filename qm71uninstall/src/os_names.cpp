/* The system names -ensure_win and the INF keyword "notinstallonwin" accept, in the order
 * MatchOsName tries them (the first name the text begins with is taken). */
#include "uninstall.h"

const OsNameEntry OsNameTable[11] = {
    /* name           first code          last code */
    {"win98vers",     kOsWindows98,       kOsWindows98Se},
    {"win98se",       kOsWindows98Se,     kOsWindows98Se},
    {"win98",         kOsWindows98,       kOsWindows98},
    {"winme",         kOsWindowsMe,       kOsWindowsMe},
    {"winver4",       kOsWindows98,       kOsWindowsMe},
    {"win2k",         kOsWindows2000,     kOsWindows2000},
    {"winxp",         kOsWindowsXp,       kOsWindowsXp},
    {"winserv2003",   kOsServer2003,      kOsServer2003},
    {"winver5",       kOsWindows2000,     kOsWindows7 + 2},
    {"winvista",      kOsVista,           kOsVista + 2},
    {"win7",          kOsWindows7,        kOsWindows7 + 2},
};
