/*
 * The machine around the product's installation, for tests and the simulator: what a machine has
 * before the product comes, and what a full removal leaves of the installation on purpose, to
 * compare the machine after the uninstaller with its snapshot before installing. Call after
 * w32::UseMachine.
 */
#pragma once

#include <string>
#include <vector>

namespace qm71setup {

/* What the machine has before the product comes: the setup classes of its devices, a USB host
 * controller's Enum\USB key, TCP/IP's parameters key with a receive window of its own, Media
 * Center with telephony on, and two users who ran Media Center (the second turned telephony
 * notifications on). */
void PrepareHost();

/* One entry of what a removal may leave, with why. Exact: that line; Tree: every line that begins
 * with it; ChildKeys: the key lines right below it (no deeper key, no value). */
struct Kept {
    enum Mode { Exact, Tree, ChildKeys } mode;
    std::string line;
    std::string why;
};

/* What every full removal leaves: the company key above the product key; on Windows NT the empty
 * interface class keys (Windows keeps a class's key after its last interface goes) and the
 * SERIALCOMM key the port's start created (in the hardware hive Windows builds again at every
 * start); on 9x the interfaces themselves (the 9x removal does not collect them) and WININIT.BAK. */
std::vector<Kept> RemovalLeaves();

/* A difference line without a file's attributes and content. */
std::string CutLine(const std::string &line);

/* How a difference (of cut lines) stands to a list of what may be left. */
struct KeptCheck {
    std::vector<std::string> unnamed;    // lines no entry names
    std::vector<const Kept *> unused;    // entries that name no line
};
KeptCheck CheckKept(const std::vector<std::string> &difference, const std::vector<Kept> &kept);

}  // namespace qm71setup
