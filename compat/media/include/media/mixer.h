// Audio mixer devices: opening a mixer, finding a line by its component
// type, a line's controls by control type, and reading and setting a
// control's value. C and C++; texts are UTF-16 as in UNICODE builds.
#pragma once

#include <media/types.h>

OSTWICK_DECLARE_HANDLE(HMIXEROBJ);
OSTWICK_DECLARE_HANDLE(HMIXER);
typedef HMIXEROBJ* LPHMIXEROBJ;
typedef HMIXER* LPHMIXER;

#define MIXER_SHORT_NAME_CHARS 16
#define MIXER_LONG_NAME_CHARS 64

#define MIXERR_BASE 1024
#define MIXERR_INVALLINE (MIXERR_BASE + 0)
#define MIXERR_INVALCONTROL (MIXERR_BASE + 1)
#define MIXERR_INVALVALUE (MIXERR_BASE + 2)

// How an HMIXEROBJ argument is to be taken: a mixer identifier (the
// default) or an open mixer handle.
#define MIXER_OBJECTF_HANDLE 0x80000000l
#define MIXER_OBJECTF_MIXER 0x00000000l
#define MIXER_OBJECTF_HMIXER (MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_MIXER)
#define MIXER_OBJECTF_TYPEMASK 0xF0000000l

typedef struct tagMIXERLINEW {
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD_PTR dwUser;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cConnections;
    DWORD cControls;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    struct {
        DWORD dwType;
        DWORD dwDeviceID;
        WORD wMid;
        WORD wPid;
        MMVERSION vDriverVersion;
        WCHAR szPname[MAXPNAMELEN];
    } Target;
} MIXERLINEW, *PMIXERLINEW, *LPMIXERLINEW;

#define MIXERLINE_LINEF_ACTIVE 0x00000001l
#define MIXERLINE_LINEF_SOURCE 0x80000000l

#define MIXERLINE_COMPONENTTYPE_DST_FIRST 0x00000000l
#define MIXERLINE_COMPONENTTYPE_DST_SPEAKERS (MIXERLINE_COMPONENTTYPE_DST_FIRST + 4)
#define MIXERLINE_COMPONENTTYPE_DST_WAVEIN (MIXERLINE_COMPONENTTYPE_DST_FIRST + 7)
#define MIXERLINE_COMPONENTTYPE_SRC_FIRST 0x00001000l
#define MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE (MIXERLINE_COMPONENTTYPE_SRC_FIRST + 3)

#define MIXERLINE_TARGETTYPE_WAVEIN 2

#define MIXER_GETLINEINFOF_COMPONENTTYPE 0x00000003l
#define MIXER_GETLINEINFOF_QUERYMASK 0x0000000Fl

typedef struct tagMIXERCONTROLW {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    DWORD cMultipleItems;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    union {
        struct {
            LONG lMinimum;
            LONG lMaximum;
        };
        struct {
            DWORD dwMinimum;
            DWORD dwMaximum;
        };
        DWORD dwReserved[6];
    } Bounds;
    union {
        DWORD cSteps;
        DWORD cbCustomData;
        DWORD dwReserved[6];
    } Metrics;
} MIXERCONTROLW, *PMIXERCONTROLW, *LPMIXERCONTROLW;

#define MIXERCONTROL_CONTROLTYPE_VOLUME 0x50030001l

typedef struct tagMIXERLINECONTROLSW {
    DWORD cbStruct;
    DWORD dwLineID;
    union {
        DWORD dwControlID;
        DWORD dwControlType;
    };
    DWORD cControls;
    DWORD cbmxctrl;
    LPMIXERCONTROLW pamxctrl;
} MIXERLINECONTROLSW, *PMIXERLINECONTROLSW, *LPMIXERLINECONTROLSW;

#define MIXER_GETLINECONTROLSF_ONEBYTYPE 0x00000002l
#define MIXER_GETLINECONTROLSF_QUERYMASK 0x0000000Fl

typedef struct tMIXERCONTROLDETAILS {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD cChannels;
    union {
        HWND hwndOwner;
        DWORD cMultipleItems;
    };
    DWORD cbDetails;
    LPVOID paDetails;
} MIXERCONTROLDETAILS, *PMIXERCONTROLDETAILS, *LPMIXERCONTROLDETAILS;

typedef struct tMIXERCONTROLDETAILS_UNSIGNED {
    DWORD dwValue;
} MIXERCONTROLDETAILS_UNSIGNED, *PMIXERCONTROLDETAILS_UNSIGNED, *LPMIXERCONTROLDETAILS_UNSIGNED;

#define MIXER_GETCONTROLDETAILSF_VALUE 0x00000000l
#define MIXER_GETCONTROLDETAILSF_QUERYMASK 0x0000000Fl
#define MIXER_SETCONTROLDETAILSF_VALUE 0x00000000l
#define MIXER_SETCONTROLDETAILSF_QUERYMASK 0x0000000Fl

// Opens mixer `uMxId` (callbacks are not supported: fdwOpen CALLBACK_NULL).
MEDIA_API MMRESULT WINAPI mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback,
                                    DWORD_PTR dwInstance, DWORD fdwOpen);
MEDIA_API MMRESULT WINAPI mixerClose(HMIXER hmx);
// Only MIXER_GETLINEINFOF_COMPONENTTYPE lookups.
MEDIA_API MMRESULT WINAPI mixerGetLineInfoW(HMIXEROBJ hmxobj, LPMIXERLINEW pmxl, DWORD fdwInfo);
// Only MIXER_GETLINECONTROLSF_ONEBYTYPE lookups.
MEDIA_API MMRESULT WINAPI mixerGetLineControlsW(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSW pmxlc,
                                                DWORD fdwControls);
// Only MIXER_GETCONTROLDETAILSF_VALUE / MIXER_SETCONTROLDETAILSF_VALUE of
// unsigned controls.
MEDIA_API MMRESULT WINAPI mixerGetControlDetailsW(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd,
                                                  DWORD fdwDetails);
MEDIA_API MMRESULT WINAPI mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd,
                                                 DWORD fdwDetails);

typedef MIXERLINEW MIXERLINE;
typedef PMIXERLINEW PMIXERLINE;
typedef LPMIXERLINEW LPMIXERLINE;
typedef MIXERCONTROLW MIXERCONTROL;
typedef PMIXERCONTROLW PMIXERCONTROL;
typedef LPMIXERCONTROLW LPMIXERCONTROL;
typedef MIXERLINECONTROLSW MIXERLINECONTROLS;
typedef PMIXERLINECONTROLSW PMIXERLINECONTROLS;
typedef LPMIXERLINECONTROLSW LPMIXERLINECONTROLS;
#define mixerGetLineInfo mixerGetLineInfoW
#define mixerGetLineControls mixerGetLineControlsW
#define mixerGetControlDetails mixerGetControlDetailsW
