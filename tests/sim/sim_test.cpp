/*
 * qm71sim as a user runs it: the bus device and its children, the modem port on the modem child
 * used by an application, the bus start refused on the legacy code, the mcpc scenario, registry
 * fragments that change what the scenario shows, a wrong-typed value named in the failed start,
 * the default scenario over many seeds, identical runs for one seed (trace included), the JSON
 * report, and bad options and bad registry files refused with exit status 2 and one line, before
 * anything runs.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <scratch_directory.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::json;

/* The handset's driver key, in the USB class its INF installs it in, as a .reg fragment names it. */
const char kDriverKey[] =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0000]";

struct Result {
    int status = -1;
    std::string out, err;
};

/* Runs qm71sim with the given arguments and a scratch directory of its own. */
class SimTest : public ::testing::Test {
protected:
    /* asNobody: the child gives up root first (as root every file is readable). */
    Result Sim(const std::vector<std::string> &args, bool asNobody = false)
    {
        std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        pid_t child = fork();
        if (child == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(126);
            if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
            std::vector<char *> argv{const_cast<char *>(QM71SIM_PATH)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(QM71SIM_PATH, argv.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            r.status = WEXITSTATUS(status);
        r.out = Read(out);
        r.err = Read(err);
        return r;
    }

    Json SimJson(std::vector<std::string> args, int expectedStatus = 0)
    {
        args.push_back("--json");
        Result r = Sim(args);
        EXPECT_EQ(r.status, expectedStatus) << r.err;
        return Json::parse(r.out);
    }

    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        return scratch_.Write(name, text, mode);
    }
    std::string Fragment(const std::string &name, const std::string &values)
    {
        return Write(name, "Windows Registry Editor Version 5.00\n\n" + std::string(kDriverKey) + "\n" + values);
    }

    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static const Json &StepNamed(const Json &report, const std::string &name)
    {
        for (const Json &s : report["steps"])
            if (s["name"] == name)
                return s;
        static const Json none;
        ADD_FAILURE() << "no step named " << name;
        return none;
    }

    /* Each step named passed and its text holds what it shows. */
    struct StepShows {
        const char *step;
        const char *shows;
    };
    template <size_t N>
    static void ExpectStepsShow(const Json &report, const StepShows (&expected)[N])
    {
        for (const StepShows &e : expected) {
            const Json &step = StepNamed(report, e.step);
            EXPECT_TRUE(step["ok"].get<bool>()) << e.step << ": " << step["text"];
            EXPECT_NE(step["text"].get<std::string>().find(e.shows), std::string::npos) << e.step << ": " << step["text"];
        }
    }

    qm71test::ScratchDirectory scratch_;
    const std::string &dir_ = scratch_.Path();
};

TEST_F(SimTest, AFragmentTurningSelectiveSuspendOffShowsNoSuspendAndIsReported)
{
    std::string file = Fragment("off.reg", "\"EnableSelectiveSuspend\"=dword:00000000\n");
    Json report = SimJson({"--registry", file});
    const Json &idle = StepNamed(report, "idle");
    EXPECT_TRUE(idle["ok"].get<bool>()) << idle["text"];
    EXPECT_FALSE(idle["suspended"].get<bool>());
    EXPECT_EQ(idle["device_power_state"], "D0");
    EXPECT_NE(idle["text"].get<std::string>().find("selective suspend is off"), std::string::npos) << idle["text"];
    ASSERT_EQ(report["registry"].size(), 1u);
    EXPECT_EQ(report["registry"][0]["value"], "EnableSelectiveSuspend");
    EXPECT_EQ(report["registry"][0]["data"], 0);
    EXPECT_EQ(report["registry"][0]["line"], 4);
    EXPECT_EQ(report["failed"], 0);
}

/* With the bus device's interval of a minute and every child started, the bus device does not wait
 * for its own first idle check: the last of the three children's idle notifications, two of their
 * 5000 ms periods after the start, finds the bus idle and suspends them all. */
TEST_F(SimTest, AnIdleIntervalOfAMinuteSuspendsTheBusAtTheChildrensLastIdleNotification)
{
    std::string file = Fragment("minute.reg", "\"SSIdleDetectionInterval\"=dword:0000ea60\n");
    Json report = SimJson({"--registry", file});
    const Json &idle = StepNamed(report, "idle");
    EXPECT_TRUE(idle["ok"].get<bool>()) << idle["text"];
    EXPECT_TRUE(idle["suspended"].get<bool>());
    EXPECT_EQ(idle["idle_interval_ms"], 60000);
    EXPECT_EQ(idle["device_power_state"], "D2");
    EXPECT_EQ(idle["modem_power_state"], "D2");
    EXPECT_EQ(idle["obex_power_state"], "D2");
    EXPECT_EQ(idle["diag_power_state"], "D2");
    EXPECT_EQ(idle["settle_checks"], 0);
    /* Two of the children's idle periods after the start, to the next clock tick. */
    double at = idle["virtual_time_s"].get<double>() - StepNamed(report, "start")["virtual_time_s"].get<double>();
    EXPECT_GE(at, 10.0);
    EXPECT_LT(at, 10.05);
    EXPECT_EQ(report["failed"], 0);
}

TEST_F(SimTest, AWrongTypedValueFailsTheStartNamingTheStatusAndTheValue)
{
    std::string file = Fragment("wrong.reg", "\"SSIdleDetectionInterval\"=\"2000\"\n");
    Json report = SimJson({"--registry", file}, 1);
    const Json &start = StepNamed(report, "start");
    EXPECT_FALSE(start["ok"].get<bool>());
    std::string text = start["text"];
    EXPECT_NE(text.find("AddDevice failed with STATUS_UNSUCCESSFUL"), std::string::npos) << text;
    EXPECT_NE(text.find("SSIdleDetectionInterval is REG_SZ"), std::string::npos) << text;
    EXPECT_EQ(report["leaks"].size(), 0u);
}

TEST_F(SimTest, TheDefaultScenarioPassesEveryStepUnderSeedsZeroToTwenty)
{
    std::vector<std::string> canonical;
    for (int seed = 0; seed <= 20; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Json report = SimJson({"--seed", std::to_string(seed)});
        std::vector<std::string> steps;
        for (const Json &s : report["steps"]) {
            EXPECT_TRUE(s["ok"].get<bool>()) << s["name"] << ": " << s["text"];
            steps.push_back(s["name"]);
        }
        if (seed == 0)
            canonical = steps;
        EXPECT_EQ(steps, canonical);
        EXPECT_EQ(report["options"]["seed"], seed);
        EXPECT_EQ(report["leaks"].size(), 0u);
        EXPECT_TRUE(report["verifierStop"].is_null()) << report["verifierStop"];
    }
}

TEST_F(SimTest, TwoRunsOfOneSeedAreIdenticalTraceIncluded)
{
    /* Real-time figures are the only part of a run that may differ. */
    const std::regex real("[0-9.]+ ms real");
    for (const char *seed : {"0", "7"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        Result first = Sim({"--seed", seed, "--trace", "all"});
        Result second = Sim({"--seed", seed, "--trace", "all"});
        ASSERT_EQ(first.status, 0) << first.out;
        EXPECT_EQ(std::regex_replace(first.out, real, "- ms real"), std::regex_replace(second.out, real, "- ms real"));
        EXPECT_TRUE(first.err == second.err) << "the traces differ";
        EXPECT_NE(first.err.find("IRP_MJ_PNP IRP_MN_START_DEVICE"), std::string::npos);
        EXPECT_NE(first.err.find("URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER"), std::string::npos);
        std::istringstream lines(first.err);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_EQ(line.find(" to \n"), std::string::npos);
            ASSERT_NE(line.back(), ' ') << "a line ends without its device: " << line;
            ASSERT_EQ(line.find("IRP@"), std::string::npos) << line;
            ASSERT_EQ(std::count(line.begin(), line.end(), '['), 1) << "one time stamp per line: " << line;
        }
    }
}

TEST_F(SimTest, TheJsonReportHasTheRunsOptionsStepFiguresAndRealTimes)
{
    std::string file = Fragment("same.reg", "\"EnableSelectiveSuspend\"=dword:00000001\n");
    Json report = SimJson({"--os", "7", "--speed", "full", "--seed", "3", "--trace", "pnp", "--registry", file});
    EXPECT_EQ(report["scenario"], "default");
    EXPECT_EQ(report["options"]["osVersionCode"], 7);
    EXPECT_EQ(report["options"]["speed"], "full");
    EXPECT_EQ(report["options"]["seed"], 3);
    EXPECT_EQ(report["options"]["trace"], Json::array({"pnp"}));
    EXPECT_EQ(report["options"]["registry"], Json::array({file}));
    EXPECT_GT(report["enumeration_real_s"].get<double>(), 0);
    EXPECT_GE(report["run_real_s"].get<double>(), report["enumeration_real_s"].get<double>());
    std::set<std::string> names;
    for (const Json &s : report["steps"]) {
        EXPECT_TRUE(names.insert(s["name"].get<std::string>()).second) << "two steps named " << s["name"];
        EXPECT_TRUE(s["virtual_time_s"].is_number());
        EXPECT_TRUE(s["text"].is_string());
    }
    const Json &data = StepNamed(report, "data");
    EXPECT_EQ(data["bytes"], 1 << 20);
    EXPECT_GT(data["simulated_s"].get<double>(), 0);
    EXPECT_GT(data["real_s"].get<double>(), 0);
    /* Full speed: 19 packets of 64 bytes a frame each way, about 1.2 MB/s. */
    for (const char *direction : {"out", "in"}) {
        double rate = data[direction]["wire_MBps"].get<double>();
        EXPECT_GT(rate, 1.1) << direction;
        EXPECT_LT(rate, 1.3) << direction;
    }
    EXPECT_EQ(StepNamed(report, "sleep")["device_power_state"], "D3");

    Result list = Sim({"--list", "--json"});
    ASSERT_EQ(list.status, 0);
    Json scenarios = Json::parse(list.out);
    ASSERT_TRUE(scenarios.is_array());
    EXPECT_EQ(scenarios[0]["name"], "default");
}

/* The bus driver on the handset with its names and three children, each with its port driver; the
 * children's control requests one at a time at the handset; the bus device and its children
 * suspended together, with no settle check since none is left unstarted. */
TEST_F(SimTest, TheDefaultScenarioShowsTheBusDeviceAndItsChildren)
{
    Json report = SimJson({});
    const Json &bus = StepNamed(report, "bus");
    EXPECT_TRUE(bus["ok"].get<bool>()) << bus["text"];
    EXPECT_EQ(bus["device"], "\\Device\\qm71b000");
    EXPECT_EQ(bus["link"], "\\DosDevices\\qm71b001");
    const Json &children = bus["children"];
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0]["instance"], "USB\\Vid_4d71&Pid_0701&Mi_00\\0123456789_00");
    EXPECT_EQ(children[0]["driver"], "qm71mdm");
    EXPECT_EQ(children[0]["description"], "QM71 Modem");
    EXPECT_EQ(children[0]["location"], "QM71 Handset");
    EXPECT_EQ(children[0]["hardware_ids"][3], "USB\\Vid_4d71&Pid_0701&Mi_00");
    EXPECT_EQ(children[1]["instance"], "USB\\Vid_4d71&Pid_0701&Mi_02\\0123456789_02");
    EXPECT_EQ(children[1]["driver"], "qm71obex");
    EXPECT_EQ(children[2]["instance"], "USB\\Vid_4d71&Pid_0701&Mi_04\\0123456789_04");
    EXPECT_EQ(children[2]["driver"], "qm71hsdp");
    EXPECT_TRUE(StepNamed(report, "modem")["ok"].get<bool>());
    EXPECT_EQ(StepNamed(report, "serializer")["max_control_outstanding"], 1);
    const Json &idle = StepNamed(report, "idle");
    EXPECT_TRUE(idle["ok"].get<bool>()) << idle["text"];
    EXPECT_EQ(idle["settle_checks"], 0);
    EXPECT_EQ(idle["device_power_state"], "D2");
    EXPECT_EQ(idle["modem_power_state"], "D2");
    EXPECT_EQ(idle["obex_power_state"], "D2");
    EXPECT_EQ(idle["diag_power_state"], "D2");
    EXPECT_TRUE(StepNamed(report, "resume")["ok"].get<bool>());
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report["leaks"].size(), 0u);
}

/* On OsVersionCode 1 the bus driver refuses its start: no children, and the run says it was
 * expected and ends with 0. */
TEST_F(SimTest, OnTheLegacyCodeTheBusStartIsRefusedAsExpected)
{
    Json report = SimJson({"--os", "1", "--speed", "full"});
    const Json &start = StepNamed(report, "start");
    EXPECT_TRUE(start["ok"].get<bool>()) << start["text"];
    EXPECT_EQ(start["status"], "STATUS_NOT_SUPPORTED");
    EXPECT_EQ(start["children"], 0);
    std::vector<std::string> names;
    for (const Json &s : report["steps"]) {
        EXPECT_TRUE(s["ok"].get<bool>()) << s["name"] << ": " << s["text"];
        names.push_back(s["name"]);
    }
    for (const char *step : {"modem", "open", "at"})
        EXPECT_EQ(std::count(names.begin(), names.end(), step), 0) << "no port, so no " << step << " step";
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "unload");
    EXPECT_EQ(names.back(), "uninstall") << "the product installed all the same, and removed";
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report["leaks"].size(), 0u);
}

/* The installer front end opens the default scenario: its window as the user sees it, Agree, and
 * the start of the settings file's command line; the setup program comes next. */
TEST_F(SimTest, TheDefaultScenarioOpensWithTheInstallerFrontEnd)
{
    Json report = SimJson({});
    std::vector<std::string> first;
    for (const Json &s : report["steps"])
        if (first.size() < 6)
            first.push_back(s["name"]);
    EXPECT_EQ(first, (std::vector<std::string>{"boot", "medium", "terms", "agree", "setup", "plug"}));
    const Json &terms = StepNamed(report, "terms");
    ASSERT_GE(terms["lines"].size(), 5u);
    EXPECT_NE(terms["lines"][0].get<std::string>().find("\"zo TQ40RX USB Driver Installer\", 503 x 385"),
              std::string::npos)
        << terms["lines"][0];
    EXPECT_NE(terms["lines"].back().get<std::string>().find("[同意する]  [同意しない]"), std::string::npos);
    const Json &agree = StepNamed(report, "agree");
    EXPECT_TRUE(agree["ok"].get<bool>()) << agree["text"];
    EXPECT_EQ(agree["command_line"], "C:\\Installer\\Setup\\setup.exe /install");
    EXPECT_EQ(agree["exit_code"], 0);
}

/* The default scenario: an application uses the modem port through the port driver on the modem
 * child, from its COM name to the unplug while it is open. */
TEST_F(SimTest, TheDefaultScenarioDrivesTheModemPortFromAnApplication)
{
    Json report = SimJson({});
    EXPECT_EQ(report["failed"], 0);
    const StepShows expected[] = {
        {"modem", "the modem port driver (qm71mdm) started on the modem child"},
        {"modem", "communication interface 0 with the CDC modem personality"},
        {"open", "CreateFile(\\\\.\\COM3) opened the modem port by its COM name"},
        {"line", "line coding is 00 C2 01 00 00 00 08"},
        {"lines", "SETRTS -> DTR on RTS on"},
        {"break", "SEND_BREAK 0xFFFF, then 0"},
        {"at", "every command with a final result code"},
        {"data", "1 MiB through the port to the modem's loopback and back intact"},
        {"status", "SERIAL_STATE 0003 -> events 0038, modem status B0; SERIAL_STATE 0008 -> events 0130, modem status 50"},
        {"idle", "the modem, OBEX and diagnostic children and the bus device suspended together"},
        {"resume", "the handset is back in D0, the modem port in D0"},
        {"wake", "the port reopened (DTR raised again), AT -> AT\\r\\r\\nOK\\r\\n"},
        {"unplug", "unplugged with the port open: WriteFile failed"},
        {"unplug", "after CloseHandle it and the handset's are removed"},
        {"unload", "none of qm71bus, qm71mdm, qm71obex and qm71hsdp is loaded any more"},
    };
    ExpectStepsShow(report, expected);
    const Json &devices = StepNamed(report, "devices");
    EXPECT_NE(devices["lines"].dump().find("\\\\DosDevices\\\\COM3 -> \\\\Device\\\\qm71mdm0"), std::string::npos)
        << devices["lines"];
    EXPECT_EQ(StepNamed(report, "data")["bytes"], 1 << 20);
    EXPECT_EQ(report["leaks"].size(), 0u);
}

/* The OBEX and diagnostic ports beside the modem: their device names, COM names and links and the
 * interface classes they enabled, in order; each opened by its COM name, 64 KiB through its
 * function's loopback and back, and closed. */
TEST_F(SimTest, TheDefaultScenarioListsTheObexAndDiagnosticPortsAndMovesDataThroughThem)
{
    Json report = SimJson({});
    EXPECT_EQ(report["failed"], 0);
    const Json &ports = StepNamed(report, "ports");
    EXPECT_TRUE(ports["ok"].get<bool>()) << ports["text"];
    ASSERT_EQ(ports["ports"].size(), 2u);
    const struct {
        const char *service, *device, *com;
        std::vector<std::string> classes;
    } expected[] = {
        {"qm71obex", "\\Device\\qm71obex0", "COM4",
         {"{6BAFC5D1-EDF0-417E-8E85-EA89D17F14CB}", "{757BA907-A2B3-48DA-8A95-2D6CED294126}",
          "{17164E14-E08E-4801-8468-6F251B600881}", "{AE13209F-4998-42BB-8613-480C213E47C2}"}},
        {"qm71hsdp", "\\Device\\qm71hsdp0", "COM5",
         {"{6BAFC5D1-EDF0-417E-8E85-EA89D17F14CB}", "{BE21E751-FDA7-4E18-B073-0CAF27BEF09F}",
          "{A402C674-861A-4E6B-A0F6-B2ED452718AC}", "{17164E14-E08E-4801-8468-6F251B600881}",
          "{F5D1823B-656C-473F-971C-633C76C321CF}"}},
    };
    for (size_t i = 0; i < 2; i++) {
        const Json &p = ports["ports"][i];
        SCOPED_TRACE(expected[i].service);
        EXPECT_EQ(p["service"], expected[i].service);
        EXPECT_EQ(p["device"], expected[i].device);
        EXPECT_EQ(p["com_name"], expected[i].com);
        EXPECT_EQ(p["links"], Json::array({std::string("\\GLOBAL??\\") + expected[i].com}));
        /* The build's classes in its list order, then the COM-port class of the COM name. */
        std::vector<std::string> classes = p["interface_classes"];
        ASSERT_GE(classes.size(), expected[i].classes.size());
        EXPECT_EQ(std::vector<std::string>(classes.begin(), classes.begin() + expected[i].classes.size()),
                  expected[i].classes);
    }
    const StepShows shown[] = {
        {"obex", "CreateFile(\\\\.\\COM4) opened the OBEX port"},
        {"obex", "64 KiB through the port to the function's loopback and back intact"},
        {"obex", "CloseHandle closed it"},
        {"diag", "CreateFile(\\\\.\\COM5) opened the diagnostic port"},
        {"diag", "64 KiB through the port to the function's loopback and back intact"},
    };
    ExpectStepsShow(report, shown);
    EXPECT_EQ(StepNamed(report, "diag")["bytes"], 64 * 1024);
    EXPECT_EQ(report["leaks"].size(), 0u);
}

/* Below OsVersionCode 4 the port gets no COM name: the application finds it by its device
 * interface. */
TEST_F(SimTest, WithoutAComNameTheApplicationOpensThePortByItsDeviceInterface)
{
    Json report = SimJson({"--os", "3"});
    EXPECT_EQ(report["failed"], 0);
    const Json &open = StepNamed(report, "open");
    EXPECT_NE(open["text"].get<std::string>().find("found by its device interface (no COM name)"), std::string::npos)
        << open["text"];
    EXPECT_NE(StepNamed(report, "devices")["lines"].dump().find("no COM name on OsVersionCode 3"), std::string::npos);
    EXPECT_TRUE(StepNamed(report, "wake")["ok"].get<bool>());
}

/* The mcpc scenario: a subclass-0x88 handset without selective suspend; the modem child named by
 * its link and mode; its handshake and byte padding, and its link and mode across two sleeps. */
TEST_F(SimTest, TheMcpcScenarioShowsHandshakePaddingLinkAndModeAcrossSleepAndWake)
{
    Json report = SimJson({"--scenario", "mcpc"});
    EXPECT_EQ(report["scenario"], "mcpc");
    EXPECT_EQ(report["failed"], 0);
    const StepShows expected[] = {
        {"plug", "modem (MCPC, subclass 0x88)"},
        {"modem", "MCPC at start: handshake, byte-padding query, link 1"},
        {"idle", "selective suspend is off"},
        {"sleep", "MCPC before the sleep: release, stop"},
        {"wake", "MCPC at D0: handshake, byte-padding query, link 1, mode 2"},
        {"sleep-again", "MCPC before the sleep: mode 0, release, stop"},
        {"wake-again", "MCPC at D0: handshake, byte-padding query, link 1, mode 2"},
    };
    ExpectStepsShow(report, expected);
    const Json &data = StepNamed(report, "data");
    EXPECT_NE(data["lines"].dump().find("byte padding: 2097152 bytes on the wire for 1 MiB of data, 0 groups"),
              std::string::npos)
        << data["lines"];
    EXPECT_FALSE(StepNamed(report, "idle")["suspended"].get<bool>());
    const Json &modem = StepNamed(report, "bus")["children"][0];
    EXPECT_EQ(modem["instance"], "USB\\Vid_4d71&Pid_0701&Mi_00&Link_01&Mode_01\\0123456789_00");
    EXPECT_EQ(modem["driver"], "qm71mdm");
    EXPECT_EQ(StepNamed(report, "serializer")["max_control_outstanding"], 1);
    EXPECT_EQ(report["leaks"].size(), 0u);
}

/* The default scenario ends with the uninstaller on the machine the setup program installed the
 * product on: removed, with the bus driver's host values restored, the installation folder deleted
 * at the next start, and nothing left of the installation but what stays on purpose. */
TEST_F(SimTest, TheDefaultScenarioEndsWithTheUninstallerLeavingOnlyWhatStaysOnPurpose)
{
    Json report = SimJson({});
    EXPECT_EQ(report["failed"], 0);
    std::vector<std::string> names;
    for (const Json &s : report["steps"])
        names.push_back(s["name"]);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"unplug", "unload", "uninstall"}));
    EXPECT_LT(std::find(names.begin(), names.end(), "agree"), std::find(names.begin(), names.end(), "setup"));
    EXPECT_LT(std::find(names.begin(), names.end(), "setup"), std::find(names.begin(), names.end(), "plug"));

    const Json &uninstall = StepNamed(report, "uninstall");
    EXPECT_TRUE(uninstall["ok"].get<bool>()) << uninstall["text"] << uninstall["lines"];
    EXPECT_EQ(uninstall["exit_code"], 2) << "removed, finished at the next start";
    const std::string removed = uninstall["removed"].dump();
    for (const char *entry : {"Services\\\\qm71bus]", "Services\\\\qm71mdm]", "Enum\\\\USB\\\\VID_4D71&PID_0701]",
                              "C:\\\\Windows\\\\system32\\\\drivers\\\\qm71bus.sys"})
        EXPECT_NE(removed.find(entry), std::string::npos) << entry << " in " << removed;
    EXPECT_NE(uninstall["restored"].dump().find("UseTelephony"), std::string::npos) << uninstall["restored"];
    EXPECT_NE(uninstall["restart_actions"].dump().find("deleted C:\\\\Program Files\\\\zo\\\\TQ40RX"),
              std::string::npos)
        << uninstall["restart_actions"];
    EXPECT_EQ(uninstall["not_named"], Json::array());
    std::set<std::string> stays(uninstall["stays_on_purpose"].begin(), uninstall["stays_on_purpose"].end());
    EXPECT_EQ(stays, (std::set<std::string>{"the company key", "empty interface class keys", "the SERIALCOMM key"}));
}

/* What a refusal must look like: exit 2, nothing on stdout (nothing ran), one line on stderr. */
void ExpectRefused(const Result &r, const std::string &expected)
{
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "") << "something ran";
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(expected), std::string::npos) << "expected \"" << expected << "\", got: " << r.err;
}

TEST_F(SimTest, BadOptionsAreRefusedWithOneLineAndNothingRun)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--os"}, "--os needs a value"},
        {{"--os", "0x0c"}, "--os: '0x0c' is not a decimal number"},
        {{"--os", "-1"}, "--os: '-1' is not a decimal number"},
        {{"--os", "0"}, "--os: 0 is out of range (an OsVersionCode from 1 to 255)"},
        {{"--os", "256"}, "--os: 256 is out of range"},
        {{"--seed", "-1"}, "--seed: '-1' is not a decimal number"},
        {{"--seed", " 5"}, "--seed: ' 5' is not a decimal number"},
        {{"--seed", "18446744073709551616"}, "--seed: 18446744073709551616 is out of range"},
        {{"--seed"}, "--seed needs a value"},
        {{"--speed", "warp"}, "--speed: warp not in {full,high}"},
        {{"--trace", "irp,disk"}, "unknown trace category 'disk'"},
        {{"--scenario", "nope"}, "no scenario named 'nope'"},
        {{"--frobnicate"}, "--frobnicate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ExpectRefused(Sim(c.args), c.error);
    }
    Result octal = Sim({"--os", "012", "--list"});
    EXPECT_EQ(octal.status, 0) << "012 is decimal 12: " << octal.err;
}

TEST_F(SimTest, BadRegistryFilesAreRefusedWithOneLineAndNothingRun)
{
    std::string deep = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE";
    for (int i = 0; i < 600; i++)
        deep += "\\k";
    deep += "]\n";
    mkdir((dir_ + "/folder.reg").c_str(), 0755);
    struct Case {
        std::string file;
        std::string error;
        bool asNobody;
    } cases[] = {
        {dir_ + "/absent.reg", ": no such file", false},
        {dir_ + "/folder.reg", ": is a directory, not a registry file", false},
        {Write("ini.reg", "[EXE]\n1=setup.exe\n"), ": line 1: not registry text", false},
        {Write("empty.reg", ""), ": not registry text: the file is empty", false},
        {Write("dangling.reg", "REGEDIT4\n" + std::string(kDriverKey) + "\n\"A\"=hex:01,02,\\\n"),
         ": line 3: the line ends in '\\' but no line continues it", false},
        {Write("deep.reg", deep), ": line 2: the key is 601 levels deep; the registry allows at most 512", false},
        {Write("bad.reg", "REGEDIT4\n" + std::string(kDriverKey) + "\n\"A\"=dword:xyz\n"), ": line 3: dword:", false},
        {Write("secret.reg", "REGEDIT4\n", 0000), ": cannot be read: Permission denied", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Result r = Sim({"--registry", c.file}, c.asNobody);
        ExpectRefused(r, c.file + c.error);
        EXPECT_EQ(r.err.find(c.file), r.err.rfind(c.file)) << "the file is named twice: " << r.err;
    }
}

}  // namespace
