// The simulated mixer: the microphone volume found by component and control
// type, read and set through a handle or an identifier, and its test hooks.
#include <media/control.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

namespace {

class Mixer : public ::testing::Test {
protected:
    void SetUp() override { CompatMedia_ResetMixers(); }
    void TearDown() override { CompatMedia_ResetMixers(); }

    // The microphone line and its volume control on `obj`.
    MMRESULT FindVolume(HMIXEROBJ obj, DWORD how, DWORD* control_id) {
        MIXERLINE line = {};
        line.cbStruct = sizeof line;
        line.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        MMRESULT r = mixerGetLineInfo(obj, &line, how | MIXER_GETLINEINFOF_COMPONENTTYPE);
        if (r != MMSYSERR_NOERROR)
            return r;
        MIXERCONTROL control = {};
        MIXERLINECONTROLS controls = {};
        controls.cbStruct = sizeof controls;
        controls.dwLineID = line.dwLineID;
        controls.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof control;
        controls.pamxctrl = &control;
        r = mixerGetLineControls(obj, &controls, how | MIXER_GETLINECONTROLSF_ONEBYTYPE);
        if (r == MMSYSERR_NOERROR) {
            EXPECT_EQ(control.dwControlType, static_cast<DWORD>(MIXERCONTROL_CONTROLTYPE_VOLUME));
            EXPECT_EQ(control.Bounds.dwMaximum, 65535u);
            *control_id = control.dwControlID;
        }
        return r;
    }

    MMRESULT Details(HMIXEROBJ obj, DWORD how, DWORD id, DWORD* value, bool set) {
        MIXERCONTROLDETAILS_UNSIGNED v = {set ? *value : 0};
        MIXERCONTROLDETAILS d = {};
        d.cbStruct = sizeof d;
        d.dwControlID = id;
        d.cChannels = 1;
        d.cbDetails = sizeof v;
        d.paDetails = &v;
        const MMRESULT r =
            set ? mixerSetControlDetails(obj, &d, how) : mixerGetControlDetails(obj, &d, how);
        if (!set)
            *value = v.dwValue;
        return r;
    }
};

TEST_F(Mixer, MicrophoneVolumeThroughAHandle) {
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 1, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(CompatMedia_OpenMixerHandles(), 1u);
    const HMIXEROBJ obj = reinterpret_cast<HMIXEROBJ>(mixer);
    DWORD id = 0;
    ASSERT_EQ(FindVolume(obj, MIXER_OBJECTF_HMIXER, &id), MMSYSERR_NOERROR);
    DWORD value = 0;
    ASSERT_EQ(Details(obj, MIXER_OBJECTF_HMIXER, id, &value, false), MMSYSERR_NOERROR);
    EXPECT_EQ(value, 32768u);
    value = 65535;
    ASSERT_EQ(Details(obj, MIXER_OBJECTF_HMIXER, id, &value, true), MMSYSERR_NOERROR);
    DWORD raw = 0;
    ASSERT_TRUE(CompatMedia_GetMicrophoneVolume(1, &raw));
    EXPECT_EQ(raw, 65535u);
    // Mixer 0 is a card of its own.
    ASSERT_TRUE(CompatMedia_GetMicrophoneVolume(0, &raw));
    EXPECT_EQ(raw, 32768u);
    // Beyond the control's range.
    value = 65536;
    EXPECT_EQ(Details(obj, MIXER_OBJECTF_HMIXER, id, &value, true), MMSYSERR_INVALPARAM);

    ASSERT_EQ(mixerClose(mixer), MMSYSERR_NOERROR);
    EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);
    // A closed handle names nothing.
    EXPECT_EQ(mixerClose(mixer), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(FindVolume(obj, MIXER_OBJECTF_HMIXER, &id), MMSYSERR_INVALHANDLE);
}

TEST_F(Mixer, IdentifiersAndMissingParts) {
    // Without MIXER_OBJECTF_HMIXER the object is a mixer identifier.
    DWORD id = 0;
    EXPECT_EQ(FindVolume(reinterpret_cast<HMIXEROBJ>(0), MIXER_OBJECTF_MIXER, &id),
              MMSYSERR_NOERROR);
    EXPECT_EQ(FindVolume(reinterpret_cast<HMIXEROBJ>(2), MIXER_OBJECTF_MIXER, &id),
              MMSYSERR_BADDEVICEID);
    HMIXER mixer = nullptr;
    EXPECT_EQ(mixerOpen(&mixer, 2, 0, 0, 0), MMSYSERR_BADDEVICEID);
    CompatMedia_SetMixerCount(1);
    EXPECT_EQ(mixerOpen(&mixer, 1, 0, 0, 0), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);

    ASSERT_TRUE(CompatMedia_SetMicrophoneLine(0, FALSE));
    EXPECT_EQ(FindVolume(reinterpret_cast<HMIXEROBJ>(0), MIXER_OBJECTF_MIXER, &id),
              MIXERR_INVALLINE);
}

TEST_F(Mixer, InjectedFailures) {
    const struct {
        COMPAT_MIXER_CALL call;
        MMRESULT result;
    } cases[] = {
        {COMPAT_MIXER_OPEN, MMSYSERR_NODRIVER},
        {COMPAT_MIXER_GET_LINE_INFO, MIXERR_INVALLINE},
        {COMPAT_MIXER_GET_LINE_CONTROLS, MIXERR_INVALCONTROL},
        {COMPAT_MIXER_GET_CONTROL_DETAILS, MMSYSERR_ERROR},
        {COMPAT_MIXER_SET_CONTROL_DETAILS, MMSYSERR_NOMEM},
        {COMPAT_MIXER_CLOSE, MMSYSERR_HANDLEBUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        CompatMedia_FailNextMixerCalls(c.call, 1, c.result);
        // The whole sequence, retried until it gets through.
        MMRESULT first = MMSYSERR_NOERROR;
        for (int attempt = 0; attempt < 2; attempt++) {
            HMIXER mixer = nullptr;
            MMRESULT r = mixerOpen(&mixer, 1, 0, 0, 0);
            if (r == MMSYSERR_NOERROR) {
                const HMIXEROBJ obj = reinterpret_cast<HMIXEROBJ>(mixer);
                DWORD id = 0;
                DWORD value = 1000;
                r = FindVolume(obj, MIXER_OBJECTF_HMIXER, &id);
                if (r == MMSYSERR_NOERROR)
                    r = Details(obj, MIXER_OBJECTF_HMIXER, id, &value, true);
                if (r == MMSYSERR_NOERROR)
                    r = Details(obj, MIXER_OBJECTF_HMIXER, id, &value, false);
                const MMRESULT closed = mixerClose(mixer);
                if (r == MMSYSERR_NOERROR)
                    r = closed;
                if (closed != MMSYSERR_NOERROR) {
                    ASSERT_EQ(mixerClose(mixer), MMSYSERR_NOERROR);
                }
            }
            if (attempt == 0)
                first = r;
            else
                EXPECT_EQ(r, MMSYSERR_NOERROR);
        }
        EXPECT_EQ(first, c.result);
        EXPECT_EQ(CompatMedia_OpenMixerHandles(), 0u);
    }
}

} // namespace
