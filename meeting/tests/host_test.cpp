// The library as a host uses it: loaded by name, reached through its
// exports, its objects shared and kept whatever the host releases.
#include <gtest/gtest.h>

#include <windows.h>

// As a Windows host does: this one source defines the identifiers the
// library's headers name.
#include <initguid.h>

#include <mtgxmlbridge/conconnection.h>
#include <mtgxmlbridge/condll.h>
#include <mtgxmlbridge/meetingapi.h>

#include "sinks.h"

namespace {

constexpr GUID kNobodysInterface = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

class HostTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        library_ = LoadLibraryW(L"MtgXmlBridge.dll");
        ASSERT_NE(nullptr, library_);
        getClassObject_ = reinterpret_cast<conDllGetClassObjectFn>(
            GetProcAddress(library_, "conDllGetClassObject"));
        ASSERT_NE(nullptr, getClassObject_);
    }

    // The object for iid, or null.
    template <class I> I* get(const GUID& iid) {
        void* out = nullptr;
        HRESULT result = getClassObject_(&CLSID_MtgXmlBridge, &iid, nullptr, &out);
        EXPECT_EQ(result == S_OK, out != nullptr);
        return static_cast<I*>(out);
    }

    static HMODULE library_;
    static conDllGetClassObjectFn getClassObject_;
};

HMODULE HostTest::library_ = nullptr;
conDllGetClassObjectFn HostTest::getClassObject_ = nullptr;

TEST_F(HostTest, TheStateExportsDoNothingAndSucceed) {
    for (const char* name : {"conDllInit", "conDllUnInit", "conDllCanUnloadNow"}) {
        auto function = reinterpret_cast<conDllStateFn>(GetProcAddress(library_, name));
        ASSERT_NE(nullptr, function) << name;
        EXPECT_EQ(1, function()) << name;
    }
    EXPECT_EQ(nullptr, GetProcAddress(library_, "_ZN6mtgxml15TriClassFactoryEv"))
        << "only the four entry points are exported";
}

TEST_F(HostTest, GetClassObjectServesTheLibrarysClassOnly) {
    void* sentinel = &library_;
    void* out = sentinel;
    const GUID other = IID_conIUnknown;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject_(&other, &IID_conIUnknown, nullptr, &out));
    EXPECT_EQ(sentinel, out) << "out is untouched";
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject_(nullptr, &IID_conIUnknown, nullptr, &out));
    EXPECT_EQ(E_POINTER, getClassObject_(&CLSID_MtgXmlBridge, &IID_conIUnknown, nullptr, nullptr));

    auto* factory = get<conIClassFactory>(IID_conIClassFactory);
    auto* container = get<conIConnectionPointContainer>(IID_conIConnectionPointContainer);
    auto* api = get<IMeetingApi>(IID_IMeetingApi);
    ASSERT_NE(nullptr, factory);
    ASSERT_NE(nullptr, container);
    ASSERT_NE(nullptr, api);
    struct Row {
        const char* what;
        GUID iid;
        HRESULT result;
        void* expected;
    };
    const Row rows[] = {
        {"conIUnknown", IID_conIUnknown, S_OK, static_cast<conIUnknown*>(factory)},
        {"conIClassFactory", IID_conIClassFactory, S_OK, factory},
        {"event container", IID_conIConnectionPointContainer, S_OK, container},
        {"IMeetingApi", IID_IMeetingApi, S_OK, api},
        {"nobody's interface", kNobodysInterface, E_NOINTERFACE, nullptr},
    };
    for (const Row& row : rows) {
        out = sentinel;
        EXPECT_EQ(row.result, getClassObject_(&CLSID_MtgXmlBridge, &row.iid, nullptr, &out))
            << row.what;
        EXPECT_EQ(row.expected, out) << row.what << ": the same object on every call";
        if (out)
            static_cast<conIUnknown*>(out)->Release();
    }

    // The factory makes the same objects, and each object finds the others.
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_conIConnectionPointContainer, &out));
    EXPECT_EQ(static_cast<void*>(container), out);
    container->Release();
    ASSERT_EQ(S_OK, container->QueryInterface(IID_conIClassFactory, &out));
    EXPECT_EQ(static_cast<void*>(factory), out);
    factory->Release();
    ASSERT_EQ(S_OK, factory->QueryInterface(IID_conIConnectionPointContainer, &out));
    EXPECT_EQ(static_cast<void*>(container), out);
    container->Release();
    // The meeting API object reaches the event container and the factory.
    ASSERT_EQ(S_OK, api->QueryInterface(IID_conIConnectionPointContainer, &out));
    EXPECT_EQ(static_cast<void*>(container), out);
    container->Release();
    ASSERT_EQ(S_OK, api->QueryInterface(IID_conIClassFactory, &out));
    EXPECT_EQ(static_cast<void*>(factory), out);
    factory->Release();
    // Once the host has given back every reference it took, the object is
    // still there: the library keeps its own.
    api->Release();
    auto* again = get<IMeetingApi>(IID_IMeetingApi);
    EXPECT_EQ(api, again);
    again->Release();

    container->Release();
    factory->Release();
}

TEST_F(HostTest, ObjectsAndRegistrationsSurviveTheHostReleasingEverything) {
    sinks::RecordingSink sink(1);
    ULONG cookie = 0;
    conIConnectionPointContainer* container = nullptr;
    conIConnectionPoint* point = nullptr;
    {
        auto* factory = get<conIClassFactory>(IID_conIUnknown);
        ASSERT_NE(nullptr, factory);
        void* out = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_conIConnectionPointContainer, &out));
        container = static_cast<conIConnectionPointContainer*>(out);
        ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_IMeetingApiEvents, &point));
        ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
        // Everything the host took goes back.
        point->Release();
        container->Release();
        factory->Release();
    }

    auto* again = get<conIConnectionPointContainer>(IID_conIConnectionPointContainer);
    EXPECT_EQ(container, again);
    conIConnectionPoint* samePoint = nullptr;
    ASSERT_EQ(S_OK, again->FindConnectionPoint(IID_IMeetingApiEvents, &samePoint));
    EXPECT_EQ(point, samePoint);
    conIEnumConnections* connections = nullptr;
    ASSERT_EQ(S_OK, samePoint->EnumConnections(&connections));
    conConnectData data{};
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, connections->Next(1, &data, &fetched));
    EXPECT_EQ(cookie, data.cookie);
    EXPECT_EQ(static_cast<IMeetingApiEvents*>(&sink), data.sink);
    EXPECT_EQ(1, sink.refs()) << "the registration keeps its reference";
    connections->Release();

    samePoint->Unadvise(cookie);
    EXPECT_EQ(0, sink.refs());
    samePoint->Release();
    again->Release();
}

} // namespace
