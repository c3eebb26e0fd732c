/*
 * Rtl time routines: system time (100-ns units since 1601-01-01 UTC, Gregorian calendar)
 * to and from calendar fields. The model's time zone is UTC, so local time is system time.
 */
#include "internal.h"

namespace {

constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 1000 * kTicksPerMillisecond;
constexpr LONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
/* Days from 1601-01-01 to 1970-01-01, the epoch of the calendar arithmetic below. */
constexpr LONGLONG kDays1601To1970 = 134774;
/* 1601-01-01 was a Monday; Weekday counts from Sunday = 0. */
constexpr LONGLONG kWeekdayOf1601 = 1;
constexpr CSHORT kFirstYear = 1601;
constexpr CSHORT kLastYear = 30827;

LONGLONG FloorDiv(LONGLONG a, LONGLONG b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

/* Days since 1970-01-01 of a proleptic Gregorian date, in 400-year eras of 146097 days. */
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d)
{
    y -= m <= 2;
    LONGLONG era = FloorDiv(y, 400);
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (LONGLONG)doe - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG *y, unsigned *m, unsigned *d)
{
    z += 719468;
    LONGLONG era = FloorDiv(z, 146097);
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (LONGLONG)yoe + era * 400 + (*m <= 2);
}

bool IsLeapYear(LONGLONG y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(LONGLONG y, unsigned m)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

void RequireArgument(bool present, const char *routine, const char *what)
{
    if (!present)
        ntm::Stop(ntm::Rule::InvalidParameter, routine, std::string(what) + " is null");
}

}  // namespace

extern "C" {

/* Any IRQL. Weekday 0 is Sunday. */
VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    RequireArgument(Time != nullptr && TimeFields != nullptr, "RtlTimeToTimeFields", "Time or TimeFields");
    LONGLONG days = FloorDiv(Time->QuadPart, kTicksPerDay);
    LONGLONG rest = Time->QuadPart - days * kTicksPerDay;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, &y, &m, &d);
    TimeFields->Year = (CSHORT)y;
    TimeFields->Month = (CSHORT)m;
    TimeFields->Day = (CSHORT)d;
    TimeFields->Hour = (CSHORT)(rest / (3600 * kTicksPerSecond));
    TimeFields->Minute = (CSHORT)(rest / (60 * kTicksPerSecond) % 60);
    TimeFields->Second = (CSHORT)(rest / kTicksPerSecond % 60);
    TimeFields->Milliseconds = (CSHORT)(rest / kTicksPerMillisecond % 1000);
    TimeFields->Weekday = (CSHORT)((days % 7 + 7 + kWeekdayOf1601) % 7);
}

/* Any IRQL. FALSE for a field out of range (years 1601 to 30827); Weekday is ignored. */
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    RequireArgument(TimeFields != nullptr && Time != nullptr, "RtlTimeFieldsToTime", "TimeFields or Time");
    const TIME_FIELDS &f = *TimeFields;
    if (f.Year < kFirstYear || f.Year > kLastYear || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
        (unsigned)f.Day > DaysInMonth(f.Year, (unsigned)f.Month) || f.Hour < 0 || f.Hour > 23 || f.Minute < 0 ||
        f.Minute > 59 || f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 || f.Milliseconds > 999)
        return FALSE;
    LONGLONG days = DaysFromCivil(f.Year, (unsigned)f.Month, (unsigned)f.Day) + kDays1601To1970;
    Time->QuadPart = days * kTicksPerDay + f.Hour * 3600 * kTicksPerSecond + f.Minute * 60 * kTicksPerSecond +
                     f.Second * kTicksPerSecond + f.Milliseconds * kTicksPerMillisecond;
    return TRUE;
}

/* Any IRQL. The model keeps UTC as local time. */
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    RequireArgument(SystemTime != nullptr && LocalTime != nullptr, "ExSystemTimeToLocalTime", "a time");
    LocalTime->QuadPart = SystemTime->QuadPart;
}

} /* extern "C" */
