/* The modem build's tables as data: its binding rows, its three personalities and every cell of
 * their control-code tables against the generic one; and on the simulated devices, each binding
 * its own personality with no link of the framework's own. (The descriptor's slots and the device
 * interface list are checked by the port tests' modem build data test.) */
#include "converter_fixture.h"

#include <port/cdc_modem.h>

namespace modemtest {
namespace {

// Turns a pointer to a function of any signature into one comparable type, so that operations with
// different parameters fit in one array. F is deduced from the argument, so the expected tables
// write a bare nullptr for an empty slot instead of passing it through here.
template <typename F>
const void *Address(F *f)
{
    return reinterpret_cast<const void *>(f);
}

// Checks each row by address: the key, the personality and the three functions must be the very
// objects named, not equal copies.
TEST(ModemTables, TheBindingRowsPairKeysWithPersonalities)
{
    // The two vendor rows share one match key, so their Match functions have to tell the devices
    // apart. The CDC row has no functions and relies on its key alone.
    struct Row {
        const InterfaceMatchKey *key;
        const void *personality;
        const void *match, *bind, *unbind;
    } expected[] = {
        {&CdcMatchKey, &CdcModemPersonality, nullptr, nullptr, nullptr},
        {&VendorMatchKey, &KlsiPersonality, Address(ORVAMODEM_KlsiMatch), Address(ORVAMODEM_KlsiBind),
         Address(ORVAMODEM_KlsiUnbind)},
        {&VendorMatchKey, &UartBridgePersonality, Address(ORVAMODEM_BridgeMatch), Address(ORVAMODEM_BridgeBind),
         Address(ORVAMODEM_BridgeUnbind)},
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i + 1);
        const InterfaceBinding &row = ModemInterfaceBindings[i];
        EXPECT_EQ(row.MatchKey, expected[i].key);
        EXPECT_EQ(row.Personality, expected[i].personality);
        EXPECT_EQ(Address(row.Match), expected[i].match);
        EXPECT_EQ(Address(row.Bind), expected[i].bind);
        EXPECT_EQ(Address(row.Unbind), expected[i].unbind);
    }
    // The null key right after the three real rows ends the table. A row added to the table moves
    // this index and needs an entry in expected as well.
    EXPECT_EQ(ModemInterfaceBindings[3].MatchKey, nullptr) << "the end row";
    // Class 2 is the USB communications class.
    EXPECT_EQ(CdcMatchKey.InterfaceClass, 2u);
    EXPECT_EQ(VendorMatchKey.InterfaceClass, 0u);
}

// Compares all sixteen operations of each personality, including those that must stay null, so an
// operation filled in by mistake fails as much as a missing one.
TEST(ModemTables, TheThreePersonalitiesHoldTheirOperations)
{
    // ORVAMODEM_ReturnSuccess has more than one signature. The typed pointer picks the one without
    // parameters, which Address could not deduce from the bare name.
    NTSTATUS (*spare)(void) = ORVAMODEM_ReturnSuccess;
    struct Column {
        const char *name;
        const PortPersonality *p;
        SerialIoctlHandler *const *table;
        // Listed in the order of the actual array below, and the two must change together. Slot
        // 16, for example, is SendAtCommand: ORVAMODEM_SendAtCmd for CDC and null for the other
        // two.
        const void *slots[16];
    } columns[] = {
        {"CDC", &CdcModemPersonality, CdcSerialIoctlTable,
         {Address(ORVAMODEM_CdcStartDevice), Address(ORVAMODEM_CdcStopDevice), Address(ORVAMODEM_CdcOpen),
          Address(ORVAMODEM_CdcClose), nullptr, Address(ORVAMODEM_CdcFilterRx), Address(spare), nullptr, nullptr,
          Address(ORVAMODEM_CdcGetDataPipes), Address(ORVAMODEM_CdcOpenDataInterface), Address(ORVAMODEM_StartRx),
          Address(ORVAMODEM_CheckRxSpace), Address(ORVAMODEM_RestartRx), Address(ORVAMODEM_KillRxIrp),
          Address(ORVAMODEM_SendAtCmd)}},
        {"KLSI", &KlsiPersonality, KlsiSerialIoctlTable,
         {Address(ORVAMODEM_KlsiStartDevice), nullptr, Address(ORVAMODEM_KlsiOpen), Address(ORVAMODEM_KlsiClose),
          Address(ORVAMODEM_KlsiBuildRxUrb), Address(ORVAMODEM_KlsiDecodeRx), Address(spare),
          Address(ORVAMODEM_KlsiBuildTxUrb), Address(ORVAMODEM_KlsiTxDelivered), Address(ORVAMODEM_GetDataPipes),
          Address(ORVAMODEM_OpenDataPipes), Address(ORVAMODEM_StartRx), Address(ORVAMODEM_CheckRxSpace),
          Address(ORVAMODEM_RestartRx), Address(ORVAMODEM_KillRxIrp), nullptr}},
        {"bridge", &UartBridgePersonality, UartBridgeSerialIoctlTable,
         {Address(ORVAMODEM_BridgeStartDevice), nullptr, Address(ORVAMODEM_BridgeOpen), Address(ORVAMODEM_BridgeClose),
          nullptr, nullptr, Address(spare), nullptr, nullptr, Address(ORVAMODEM_GetDataPipes),
          Address(ORVAMODEM_OpenDataPipes), Address(ORVAMODEM_StartRx), Address(ORVAMODEM_CheckRxSpace),
          Address(ORVAMODEM_RestartRx), Address(ORVAMODEM_KillRxIrp), nullptr}},
    };
    for (const Column &c : columns) {
        SCOPED_TRACE(c.name);
        const PortPersonality &p = *c.p;
        EXPECT_EQ(p.Signature, (ULONG)PORT_PERSONALITY_SIGNATURE);
        EXPECT_EQ(p.EndSignature, (ULONG)PORT_PERSONALITY_END_SIGNATURE);
        // Only the identity of the table is checked here; its cells are compared in the
        // control-code grid test.
        EXPECT_EQ(p.IoctlTable, c.table);
        EXPECT_EQ(p.IoctlSlotCount, SERIAL_IOCTL_SLOT_COUNT);
        const void *actual[16] = {Address(p.Start), Address(p.Stop), Address(p.Open), Address(p.Close),
                                  Address(p.BuildReceive), Address(p.ReceiveFilter), Address(p.Spare),
                                  Address(p.BuildTransmit), Address(p.TransmitDelivered), Address(p.GetDataPipes),
                                  Address(p.OpenDataInterface), Address(p.StartReceive), Address(p.CheckReceiveSpace),
                                  Address(p.RestartReceive), Address(p.StopReceive), Address(p.SendAtCommand)};
        // Operations are numbered from one in the failure text, so "operation 5" is BuildReceive.
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(actual[i], c.slots[i]) << "operation " << i + 1;
    }
}

/* Every cell of the control-code grid: the generic handler where a personality keeps it. */
TEST(ModemTables, TheControlCodeGridReplacesItsCells)
{
    // The same overloaded name as the spare operation, here in the form with the parameters of a
    // control-code handler.
    NTSTATUS (*resetSuccess)(PDEVICE_OBJECT, PIRP, PUCHAR) = ORVAMODEM_ReturnSuccess;
    struct Cell {
        // A null cell is itself an expectation: that personality's table must hold the generic
        // handler, so an override added without updating the grid fails.
        SerialIoctlHandler *generic, *cdc, *klsi, *bridge;   /* null: the generic handler */
    };
    // Position is the slot, so rows can't be reordered. A row left out at the end would be
    // zero-filled and expect a null generic handler, and one row too many doesn't compile.
    // Handlers that serve two slots, such as ORVAMODEM_SetDtr, appear in two rows.
    const Cell grid[SERIAL_IOCTL_SLOT_COUNT] = {
        {ORVAMODEM_SetBaudRate, ORVAMODEM_CdcSetBaudRate, ORVAMODEM_KlsiSetBaudRate, ORVAMODEM_BridgeSetBaudRate},
        {ORVAMODEM_SetQueueSize, nullptr, nullptr, nullptr},
        {ORVAMODEM_SetLineControl, ORVAMODEM_CdcSetLineControl, ORVAMODEM_KlsiSetLineControl,
         ORVAMODEM_BridgeSetLineControl},
        {ORVAMODEM_SetBreak, ORVAMODEM_CdcSetBreakOn, nullptr, ORVAMODEM_BridgeSetBreakOn},
        {ORVAMODEM_SetBreak, ORVAMODEM_CdcSetBreakOff, nullptr, ORVAMODEM_BridgeSetBreakOff},
        {ORVAMODEM_ImmediateChar, ORVAMODEM_CdcImmediateChar, ORVAMODEM_KlsiImmediateChar,
         ORVAMODEM_BridgeImmediateChar},
        {ORVAMODEM_SetTimeouts, nullptr, nullptr, nullptr},
        {ORVAMODEM_GetTimeouts, nullptr, nullptr, nullptr},
        {ORVAMODEM_SetDtr, ORVAMODEM_CdcSetDtr, ORVAMODEM_KlsiSetDtr, ORVAMODEM_BridgeSetDtr},
        {ORVAMODEM_SetDtr, ORVAMODEM_CdcSetDtr, ORVAMODEM_KlsiSetDtr, ORVAMODEM_BridgeSetDtr},
        {resetSuccess, nullptr, nullptr, ORVAMODEM_BridgeResetDevice},
        {ORVAMODEM_SetRts, ORVAMODEM_CdcSetRts, ORVAMODEM_KlsiSetRts, ORVAMODEM_BridgeSetRts},
        {ORVAMODEM_SetRts, ORVAMODEM_CdcSetRts, ORVAMODEM_KlsiSetRts, ORVAMODEM_BridgeSetRts},
        {ORVAMODEM_SetXoffXon, nullptr, nullptr, ORVAMODEM_BridgeSetXoff},
        {ORVAMODEM_SetXoffXon, nullptr, nullptr, ORVAMODEM_BridgeSetXon},
        {ORVAMODEM_GetWaitMask, nullptr, nullptr, nullptr},
        {ORVAMODEM_SetWaitMask, nullptr, nullptr, nullptr},
        {ORVAMODEM_WaitOnMask, nullptr, nullptr, nullptr},
        {ORVAMODEM_Purge, nullptr, nullptr, ORVAMODEM_BridgePurge},
        {ORVAMODEM_GetBaudRate, nullptr, nullptr, nullptr},
        {ORVAMODEM_GetLineControl, nullptr, nullptr, nullptr},
        {ORVAMODEM_GetChars, nullptr, nullptr, nullptr},
        {ORVAMODEM_SetChars, nullptr, nullptr, ORVAMODEM_BridgeSetChars},
        {ORVAMODEM_GetHandflow, nullptr, nullptr, nullptr},
        {ORVAMODEM_SetHandflow, ORVAMODEM_CdcSetHandflow, ORVAMODEM_KlsiSetHandflow, ORVAMODEM_BridgeSetHandflow},
        {ORVAMODEM_GetModemStatus, nullptr, ORVAMODEM_KlsiGetModemStatus, ORVAMODEM_BridgeGetModemStatus},
        {ORVAMODEM_GetCommStatus, nullptr, nullptr, ORVAMODEM_BridgeGetCommStatus},
        {ORVAMODEM_XoffCounter, nullptr, nullptr, nullptr},
        {ORVAMODEM_GetProperties, nullptr, ORVAMODEM_KlsiGetProperties, ORVAMODEM_BridgeGetProperties},
        {ORVAMODEM_GetDtrRts, nullptr, nullptr, nullptr},
        {ORVAMODEM_LsrMstInsert, nullptr, nullptr, ORVAMODEM_BridgeLsrMstInsert},
        {ORVAMODEM_ConfigSize, nullptr, nullptr, nullptr},
        {ORVAMODEM_NotSupported, nullptr, nullptr, nullptr},
        {ORVAMODEM_NotSupported, nullptr, nullptr, nullptr},
        {ORVAMODEM_GetStats, nullptr, nullptr, nullptr},
        {ORVAMODEM_ClearStats, nullptr, nullptr, nullptr},
    };
    int replaced[3] = {0, 0, 0};
    // Slots count from one and the tables from zero: slot 19, the purge, is entry 18.
    for (ULONG fn = 1; fn <= SERIAL_IOCTL_SLOT_COUNT; fn++) {
        SCOPED_TRACE(fn);
        const Cell &c = grid[fn - 1];
        EXPECT_EQ(DefaultSerialIoctlTable[fn - 1], c.generic);
        // This order (CDC, KLSI, bridge) is shared with own and replaced, and gives the column
        // number in failure messages.
        SerialIoctlHandler *const *tables[3] = {CdcSerialIoctlTable, KlsiSerialIoctlTable, UartBridgeSerialIoctlTable};
        SerialIoctlHandler *const own[3] = {c.cdc, c.klsi, c.bridge};
        for (int column = 0; column < 3; column++) {
            // The tables are complete in themselves: an unchanged cell repeats the generic pointer
            // and is not left null. For slot 2 all three must hold ORVAMODEM_SetQueueSize.
            EXPECT_EQ(tables[column][fn - 1], own[column] != nullptr ? own[column] : c.generic) << "column " << column;
            replaced[column] += own[column] != nullptr;
        }
    }
    EXPECT_EQ(replaced[1], 10) << "KLSI: nine handlers in ten slots";
    // Slots are counted, not distinct handlers: the bridge's DTR and RTS handlers fill two slots
    // each, so 15 single slots and 4 shared ones make 19.
    EXPECT_EQ(replaced[2], 19) << "bridge: seventeen handlers in nineteen slots";
}

TEST(ModemTables, TheKlsiVariantsFollowTheProtocol)
{
    // The protocol number is not the variant number: 4 selects V3, while 3 falls back to V1 with
    // every other value tried.
    EXPECT_EQ(ORVAMODEM_KlsiVariantOf(2), &KlsiVariantV2);
    EXPECT_EQ(ORVAMODEM_KlsiVariantOf(4), &KlsiVariantV3);
    for (UCHAR other : {UCHAR(0), UCHAR(1), UCHAR(3), UCHAR(0xFF)})
        EXPECT_EQ(ORVAMODEM_KlsiVariantOf(other), &KlsiVariantV1);
    EXPECT_EQ(KlsiVariantV1.RateCount, 12u);
    EXPECT_EQ(KlsiVariantV3.RateCount, 13u);
    // Index 12 is the thirteenth rate, which V1 with its count of 12 doesn't have. Any index into
    // Rates has to stay below the RateCount of the same variant.
    EXPECT_EQ(KlsiVariantV3.Rates[12], 230400u);
    EXPECT_EQ(KlsiVariantV2.Rates[0], 115200u);
    EXPECT_EQ(KlsiVariantV2.Rates[11], 600u);
    // These fields must be the same in all three property blocks; 0x64 is a length of 100 and
    // 0x1000 a queue of 4096.
    for (const KlsiCommProp *t : {&KlsiPropertiesV1, &KlsiPropertiesV2, &KlsiPropertiesV3}) {
        EXPECT_EQ(t->PacketLength, 0x64);
        EXPECT_EQ(t->PacketVersion, 0x0100);
        EXPECT_EQ(t->MaxTxQueue, 0x1000u);
        EXPECT_EQ(t->CurrentRxQueue, 0x1000u);
        EXPECT_EQ(t->ProvSubType, 1u);
        EXPECT_EQ(t->SettableParams, 0x0Fu);
    }
    std::string text;
    // Walks the whole array and doesn't stop at a null. A terminator would become part of the text
    // and break the comparison, so ProvChar must hold exactly these 20 characters and nothing
    // after them. Code that reads it can't treat it as a null-terminated string.
    for (WCHAR c : KlsiPropertiesV2.ProvChar)
        text += (char)c;
    EXPECT_EQ(text, "KLSI USB Serial V2.0");
}

TEST(ModemTables, TheAltModemStatusRemapMovesEachBit)
{
    // Entry n is the output bit for input bit n: input bit 0 becomes bit 1, and input bit 2
    // becomes bit 0. No input bit maps to output bits 2 or 3.
    const int moved[6] = {1, 4, 0, 5, 6, 7};
    for (int bit = 0; bit < 6; bit++)
        EXPECT_EQ(BridgeAltModemStatusMap[1 << bit], 1 << moved[bit]) << bit;
    // Combined inputs have table entries of their own, so the single-bit checks don't cover them.
    // 0x0A is bits 1 and 3, which move to bits 4 and 5: 0x10 + 0x20 = 0x30.
    EXPECT_EQ(BridgeAltModemStatusMap[0x0A], 0x30);
    // All six bits together give 0x02 + 0x10 + 0x01 + 0x20 + 0x40 + 0x80 = 0xF3.
    EXPECT_EQ(BridgeAltModemStatusMap[0x3F], 0xF3);
}

using ModemBindingTest = ConverterTest;

/* Each simulated device binds its own personality; the only links are COM naming's. */
TEST_F(ModemBindingTest, EachConverterRunsWithItsPersonalityAndNoFrameworkLink)
{
    PDEVICE_OBJECT klsi = Plug(std::make_shared<usbsim::KlsiConverter>());
    // A failed plug has to end the test here, since the port of a null device can't be looked up.
    ASSERT_NE(klsi, nullptr);
    EXPECT_EQ(Port(klsi)->Personality, &KlsiPersonality);
    // The KLSI converter stays plugged in, so both vendor rows are in use at once and each must
    // still choose its own device.
    PDEVICE_OBJECT bridge = Plug(std::make_shared<usbsim::UartBridge>());
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(Port(bridge)->Personality, &UartBridgePersonality);
    // Two devices are present, so three numbers cover a count that starts at zero or at one. A
    // non-empty target would mean that such a link exists.
    for (const char16_t *link : {u"\\DosDevices\\qm71mdm0", u"\\DosDevices\\qm71mdm1", u"\\DosDevices\\qm71mdm2"})
        EXPECT_TRUE(ntm::LinkTarget(link).empty()) << ntm::Narrow(link);
}

}  // namespace
}  // namespace modemtest
