/* The front end's program-wide state: zero at the start of every run, as a new process's is. */
#include "front_end.h"

FrontEnd g_frontEnd;
