/* The command-line switches, in the order ParseSwitches tries them as case-insensitive prefixes of
 * the text at a '-'; each sets one flag of the context. -ensure_win sets none: the system name
 * that follows it decides whether the run goes on. */
#include "uninstall.h"

const SwitchEntry SwitchTable[15] = {
    /* text                          flag */
    {"-quiet",                       &UninstallContext::quiet},
    {"-leave_source",                &UninstallContext::leaveSource},
    {"-msi_mode",                    &UninstallContext::msiMode},
    {"-show_error",                  &UninstallContext::showError},
    {"-prefix_only",                 &UninstallContext::prefixOnly},
    {"-force_rebootprompt",          &UninstallContext::forceRebootPrompt},
    {"-force_rebooting",             &UninstallContext::forceRebooting},
    {"-ignore_before_reboot_cmd",    &UninstallContext::ignoreBeforeRebootCmd},
    {"-ignore_all_error",            &UninstallContext::ignoreAllError},
    {"-before_rebooting",            &UninstallContext::beforeRebooting},
    {"-skip_inf_validation",         &UninstallContext::skipInfValidation},
    {"-ensure_win",                  nullptr},
    {"-leaveserviceregistrykey",     &UninstallContext::leaveServiceRegistryKey},
    {"-removepnfsonly",              &UninstallContext::removePnfsOnly},
    {"-leave_ignorehwsernum",        &UninstallContext::leaveIgnoreHwSerNum},
};
