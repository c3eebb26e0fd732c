/*
 * The command line: options parsed with CLI11, numbers decimal only and range-checked, each
 * mistake reported as one line on stderr with exit status 2.
 */
#include "sim.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>

namespace qm71sim {

namespace {

// Each row ties a word that --trace accepts to its bit in the model's trace mask. Checking the
// option, building the mask and naming a mask's categories all walk this one table, but the help
// text and the error messages spell the words out by hand and have to follow a new row.
struct TraceCategory {
    const char *name;
    unsigned mask;
};

const TraceCategory kTraceCategories[] = {
    {"irp", ntm::kTraceIrp},
    {"urb", ntm::kTraceUrb},
    {"pnp", ntm::kTracePnp},
    {"power", ntm::kTracePower},
};

const char kHelpFooter[] = R"(
--os CODE: the OsVersionCode the support drivers report, an ordered scale of Windows
releases (default 12). What the drivers test of it:
  1           the legacy release: legacy Plug and Play and power handlers, no power-pageable
              devices, the 32-byte capabilities record and legacy configuration records
  2 to 12     the system-control dispatcher is installed (not on 1 or from 13 on)
  2 to 5      the bus driver adjusts the host settings it is asked to
  4 and up    EnableCR3329 is read when a device is added
  4 to 12     COM naming (the port's link, SERIALCOMM entry and COM-port interface) and the
              converters' 50 ms modem-status poll
  5 and up    selective suspend is offered; on 5 alone with a minimum time in suspend
  7 and up    the power variants switched by EnableCR3840
  below 12    the Removable capability is cleared (kept from 12 on)
  12 and up   the mobile-broadband mode, where a port's driver key sets UsePortForMBN

--seed N: 0 (the default) runs everything in the model's canonical order. N >= 1 perturbs,
reproducibly, what Windows leaves unordered: the order among work that falls due at the same
virtual time on different queues (a DPC, a device completion, a work item on another worker,
an expired timer) and where within its frame or microframe a bus completion lands, so that the
same scenario explores other interleavings. The same seed gives the same run, byte for byte.

--registry FILE: a .reg fragment (REGEDIT4 or "Windows Registry Editor Version 5.00"), applied
after the scenario's own settings, so its values always win; may be given more than once.

Exit status: 0 every step passed and nothing leaked; 1 a step failed or something was left
over; 2 bad options or an unusable registry fragment (nothing is run); 3 a verifier stop.
)";

/* A decimal number from min to max: digits only (no sign, blank, prefix or base). */
CLI::Validator Decimal(const std::string &what, uint64_t min, uint64_t max)
{
    // The lambda keeps its own copy of this text, because the validator is called long after this
    // function has returned.
    std::string range = what + " from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [range, min, max](std::string &text) -> std::string {
            // Empty text is refused here, which matters later too: ParseOptions reads an empty
            // string as an option that was not given.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                return "'" + text + "' is not a decimal number (" + range + ")";
            uint64_t value = 0;
            for (char c : text) {
                uint64_t digit = (uint64_t)(c - '0');
                // Tests for overflow before multiplying. For 18446744073709551615 the last digit 5
                // meets value 1844674407370955161, which equals (UINT64_MAX - 5) / 10 and passes;
                // with a last digit 6 the limit is one lower and the number is refused.
                if (value > (UINT64_MAX - digit) / 10)
                    return text + " is out of range (" + range + ")";
                value = value * 10 + digit;
            }
            // Leading zeros do no harm, since the number is compared and not its text: 007 counts
            // as 7.
            if (value < min || value > max)
                return text + " is out of range (" + range + ")";
            // To CLI11 an empty string from a validator means the value is accepted; other text is
            // the error message.
            return std::string();
        },
        "", "decimal");
}

// Precondition: text has passed Decimal. Nothing is checked again here, so a non-digit would give
// a wrong number and a long one would wrap silently.
uint64_t DecimalValue(const std::string &text)
{
    uint64_t value = 0;
    for (char c : text)
        value = value * 10 + (uint64_t)(c - '0');
    return value;
}

// Checks a comma-separated list without changing it. Names must match exactly, so the blank in
// "irp, urb" makes " urb" unknown, and so does the empty name in "irp,,urb". A single trailing
// comma passes, because getline yields no further name after it.
CLI::Validator TraceList()
{
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::stringstream list(text);
            std::string name;
            bool any = false;
            while (std::getline(list, name, ',')) {
                bool known = name == "all";
                for (const TraceCategory &c : kTraceCategories)
                    known = known || name == c.name;
                if (!known)
                    return "unknown trace category '" + name + "' (irp, urb, pnp, power or all)";
                any = true;
            }
            return any ? std::string() : "no trace category given (irp, urb, pnp, power or all)";
        },
        "", "categories");
}

// Expects a list that TraceList accepted, since an unknown name would just add no bit. "all"
// matches each row of the table; a repeated name changes nothing.
unsigned TraceMask(const std::string &text)
{
    unsigned mask = 0;
    std::stringstream list(text);
    std::string name;
    while (std::getline(list, name, ','))
        for (const TraceCategory &c : kTraceCategories)
            if (name == "all" || name == c.name)
                mask |= c.mask;
    return mask;
}

/* CLI11's message for an option given without its value reads "--os: 1 required CODE missing". */
std::string OneLine(const CLI::ParseError &error)
{
    std::string text = error.what();
    const std::string missing = " missing";
    size_t colon = text.find(": ");
    // Only a mismatch in the number of arguments whose text ends in " missing" is reworded; other
    // errors keep CLI11's own text. The size test comes before the subtraction, which would wrap
    // on a shorter text.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr && colon != std::string::npos &&
        text.size() > missing.size() && text.compare(text.size() - missing.size(), missing.size(), missing) == 0) {
        std::string option = text.substr(0, colon);
        // For "--os: 1 required CODE missing" this leaves "1 required CODE"; the word after its
        // last blank is the value's type name, so the result is "--os needs a value (CODE)".
        std::string what = text.substr(colon + 2, text.size() - colon - 2 - missing.size());
        size_t space = what.rfind(' ');
        return option + " needs a value (" + (space == std::string::npos ? what : what.substr(space + 1)) + ")";
    }
    return text;
}

}  // namespace

// Names come in table order, whatever order the user gave them in, and a mask with all categories
// lists each one rather than "all". A zero mask gives an empty list.
std::vector<std::string> TraceCategoryNames(unsigned mask)
{
    std::vector<std::string> names;
    for (const TraceCategory &c : kTraceCategories)
        if (mask & c.mask)
            names.push_back(c.name);
    return names;
}

// Returns -1 when the program should go on, otherwise the exit status to leave with: 0 after
// printing the help, 2 after a mistake. On a mistake o may already be partly filled, so the caller
// must not use it then.
int ParseOptions(int argc, char **argv, Options &o)
{
    CLI::App app("Boots the kernel model and runs a scenario, printing each step as a Windows machine would show it.",
                 "qm71sim");
    app.footer(kHelpFooter);
    app.get_formatter()->column_width(26);
    // The numbers are taken as text so that Decimal judges exactly what was typed. Empty means not
    // given, while speed starts at its default, so leaving it out gives a high-speed handset.
    std::string os, seed, trace, speed = "high";
    app.add_option("--scenario", o.scenario, "run scenario NAME (default: default; see --list)")->type_name("NAME");
    app.add_flag("--list", o.list, "list the scenarios (as JSON with --json)");
    app.add_option("--os", os, "the OsVersionCode the support drivers report (default 12; see below)")
        ->type_name("CODE")
        ->check(Decimal("an OsVersionCode", kMinOsVersionCode, kMaxOsVersionCode));
    app.add_option("--trace", trace, "trace requests on stderr, one line each: irp,urb,pnp,power or all")
        ->type_name("CATS")
        ->check(TraceList());
    // Without allow_extra_args(false) a vector option would also swallow the arguments that follow
    // its file. Each --registry takes one file, and repeated ones are collected in order.
    app.add_option("--registry", o.registryFiles, "apply a registry fragment (.reg text) after the scenario's settings")
        ->type_name("FILE")
        ->allow_extra_args(false);
    app.add_option("--speed", speed, "the handset's bus speed: full or high (default high)")
        ->type_name("SPEED")
        ->check(CLI::IsMember({"full", "high"}));
    app.add_option("--seed", seed, "0: canonical order (default); N >= 1: a reproducible other interleaving")
        ->type_name("N")
        ->check(Decimal("a seed", 0, UINT64_MAX));
    app.add_flag("--json", o.json, "print a machine-readable report instead of the steps");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp derives from ParseError, so its handler has to stand first; otherwise asking
        // for help would be reported as a mistake with status 2.
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError &error) {
        fprintf(stderr, "qm71sim: %s (see qm71sim --help)\n", OneLine(error).c_str());
        return 2;
    }
    // The validators ran during parse, so the conversions from here on need no error path. An
    // option left out keeps the value o came in with.
    if (!os.empty())
        o.osVersionCode = (ULONG)DecimalValue(os);
    if (!seed.empty())
        o.seed = DecimalValue(seed);
    if (!trace.empty())
        o.traceMask = TraceMask(trace);
    o.highSpeed = speed == "high";
    return -1;
}

}  // namespace qm71sim
