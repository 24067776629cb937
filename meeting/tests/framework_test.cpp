// The component-object framework: identifiers, the query order and
// reference counts of its objects, and the class factory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "class_factory.h"
#include "connection_points.h"
#include "guid_text.h"
#include "unknown.h"

using namespace mtgxml;

namespace {

constexpr GUID kNobodysInterface = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// --- Identifiers ------------------------------------------------------------

struct GuidTextCase {
    const char* name;
    std::string text;
    bool accepted;
};

class GuidTextTest : public testing::TestWithParam<GuidTextCase> {};

TEST_P(GuidTextTest, ParsesOnlyTheBareThirtySixCharacterForm) {
    const GuidTextCase& c = GetParam();
    GUID sentinel = {0xdeadbeef, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID parsed = sentinel;
    EXPECT_EQ(c.accepted, ParseGuidText(c.text, &parsed)) << c.text;
    if (c.accepted) {
        GUID expected = {
            0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
        EXPECT_EQ(expected, parsed);
    } else {
        EXPECT_EQ(sentinel, parsed) << "a refused text leaves the GUID as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GuidTextTest,
    testing::Values(GuidTextCase{"upper", "B196B284-BAB4-101A-B69C-00AA00341D07", true},
                    GuidTextCase{"lower", "b196b284-bab4-101a-b69c-00aa00341d07", true},
                    GuidTextCase{"mixed", "b196B284-BaB4-101a-B69c-00Aa00341D07", true},
                    GuidTextCase{"braces", "{B196B284-BAB4-101A-B69C-00AA00341D07}", false},
                    GuidTextCase{"missingDigit", "B196B284-BAB4-101A-B69C-00AA00341D0", false},
                    GuidTextCase{"extraDigit", "B196B284-BAB4-101A-B69C-00AA00341D07A", false},
                    GuidTextCase{"missingDigitInFirstField", "B196B28-BAB4-101A-B69C-00AA00341D07A",
                                 false},
                    GuidTextCase{"nonHex", "B196B284-BAB4-101A-B69C-00AA00341G07", false},
                    GuidTextCase{"leadingPlus", "+196B284-BAB4-101A-B69C-00AA00341D07", false},
                    GuidTextCase{"leadingBlank", " 196B284-BAB4-101A-B69C-00AA00341D07", false},
                    GuidTextCase{"blankInField", "B196B284-BAB4- 01A-B69C-00AA00341D07", false},
                    GuidTextCase{"hexPrefix", "0x96B284-BAB4-101A-B69C-00AA00341D07", false},
                    GuidTextCase{"dashMoved", "B196B284-BAB4-101AB-69C-00AA00341D07", false},
                    GuidTextCase{"noDashes", "B196B284BAB4101AB69C00AA00341D07ABCD", false},
                    GuidTextCase{"empty", "", false},
                    GuidTextCase{"embeddedZero",
                                 std::string("B196B284-BAB4-101A-B69C-00AA00341D0\0", 36), false}),
    [](const testing::TestParamInfo<GuidTextCase>& info) { return info.param.name; });

TEST(LibraryIdentifiers, AreTheOnesHostsKnow) {
    const LibraryIdentifiers& ids = Ids();
    EXPECT_EQ(CLSID_MtgXmlBridge, ids.libraryClass);
    EXPECT_EQ(IID_conIUnknown, ids.unknown);
    EXPECT_EQ(IID_conIClassFactory, ids.classFactory);
    EXPECT_EQ(IID_conIConnectionPointContainer, ids.connectionPointContainer);
    EXPECT_EQ(IID_conIEnumConnectionPoints, ids.enumConnectionPoints);
    EXPECT_EQ(IID_conIConnectionPoint, ids.connectionPoint);
    EXPECT_EQ(IID_conIEnumConnections, ids.enumConnections);
    EXPECT_EQ(IID_IMeetingApi, ids.meetingApi);
    EXPECT_EQ(IID_IMeetingApiEvents, ids.meetingApiEvents);
    EXPECT_EQ(0x210C3DA4u, ids.libraryClass.Data1);
    EXPECT_EQ(0xD2, ids.libraryClass.Data4[7]);
}

// --- The query order and reference counts ----------------------------------

// A stand-in for a container or a factory: counts the queries it is asked.
class QueryTarget final : public conIClassFactory {
public:
    int queries = 0;
    int byName = 0;
    GUID lastIid{};
    LONG refs = 0;
    HRESULT answer = E_NOINTERFACE;

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        ++queries;
        lastIid = iid;
        *out = answer == S_OK ? static_cast<conIUnknown*>(this) : nullptr;
        return answer;
    }
    HRESULT QueryInterfaceByName(const wchar_t*, const wchar_t*, void** out) override {
        ++byName;
        *out = nullptr;
        return E_INVALIDARG;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    HRESULT CreateInstance(conIUnknown*, const GUID&, void**) override { return E_NOTIMPL; }
    HRESULT LockServer(int) override { return S_OK; }
};

// An object over the container interface with every hook under the test's
// control.
class Probe final : public CUnknown<conIConnectionPointContainer> {
public:
    explicit Probe(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~Probe() override {
        if (destroyed_)
            *destroyed_ = true;
    }

    conIUnknown* container = nullptr;
    conIClassFactory* factory = nullptr;
    LONG locks = 0;
    int firstAddRefs = 0;

    HRESULT EnumConnectionPoints(conIEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const GUID&, conIConnectionPoint**) override { return E_NOTIMPL; }
    void OnFirstAddRef() override { ++firstAddRefs; }
    LONG GetLockCount() override { return locks; }
    conIUnknown* GetContainer() override { return container; }
    conIClassFactory* GetClassFactory() override { return factory; }

private:
    bool* destroyed_;
};

TEST(QueryOrder, EachIdentifierTakesTheFirstStepThatMatches) {
    QueryTarget container, factory;
    auto* probe = new Probe;
    probe->AddRef();
    void* out = nullptr;

    // conIUnknown is the object itself, before anything else is asked.
    probe->container = &container;
    probe->factory = &factory;
    ASSERT_EQ(S_OK, probe->QueryInterface(IID_conIUnknown, &out));
    EXPECT_EQ(static_cast<conIUnknown*>(probe), out);
    EXPECT_EQ(1u, probe->Release()) << "the query added a reference";

    // The container's interface goes to the container before the object's
    // own interface is considered, whatever the container answers.
    EXPECT_EQ(E_NOINTERFACE, probe->QueryInterface(IID_conIConnectionPointContainer, &out));
    EXPECT_EQ(1, container.queries);
    EXPECT_EQ(0, factory.queries);

    // Without a container the object gives its own interface.
    probe->container = nullptr;
    ASSERT_EQ(S_OK, probe->QueryInterface(IID_conIConnectionPointContainer, &out));
    EXPECT_EQ(static_cast<conIConnectionPointContainer*>(probe), out);
    probe->Release();

    // Anything else is the factory's, with the factory's answer.
    factory.answer = S_OK;
    EXPECT_EQ(S_OK, probe->QueryInterface(kNobodysInterface, &out));
    EXPECT_EQ(static_cast<conIUnknown*>(&factory), out);
    EXPECT_EQ(kNobodysInterface, factory.lastIid);

    // Without a factory: E_NOINTERFACE and a null out.
    probe->factory = nullptr;
    out = probe;
    EXPECT_EQ(E_NOINTERFACE, probe->QueryInterface(kNobodysInterface, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, probe->QueryInterface(IID_conIUnknown, nullptr));
    probe->Release();
}

TEST(QueryOrder, ByNameGoesToTheFactoryOrFails) {
    QueryTarget factory;
    auto* probe = new Probe;
    probe->AddRef();
    void* out = probe;
    EXPECT_EQ(E_NOINTERFACE, probe->QueryInterfaceByName(L"a", L"b", &out));
    EXPECT_EQ(nullptr, out);
    probe->factory = &factory;
    EXPECT_EQ(E_INVALIDARG, probe->QueryInterfaceByName(L"a", L"b", &out));
    EXPECT_EQ(1, factory.byName);
    probe->Release();
}

TEST(ReferenceCount, FirstAddRefHookAndLockCountDecideTheObjectsEnd) {
    bool destroyed = false;
    auto* probe = new Probe(&destroyed);
    EXPECT_EQ(1u, probe->AddRef());
    EXPECT_EQ(2u, probe->AddRef());
    EXPECT_EQ(1, probe->firstAddRefs);

    // A lock count keeps an object at zero references.
    probe->locks = 1;
    probe->Release();
    EXPECT_EQ(0u, probe->Release());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(1u, probe->AddRef());
    EXPECT_EQ(2, probe->firstAddRefs) << "every climb from zero to one";

    probe->locks = 0;
    EXPECT_EQ(0u, probe->Release());
    EXPECT_TRUE(destroyed);
}

// --- The class factory ------------------------------------------------------

// A factory of its own for each test: the library's singleton keeps what it
// is given for the life of the process.
class FactoryTest : public testing::Test {
protected:
    void SetUp() override { factory_->AddRef(); }
    void TearDown() override { releaseFactory(); }
    // Before the test's own objects go, when the factory may hold one.
    void releaseFactory() {
        if (factory_)
            factory_->Release();
        factory_ = nullptr;
    }

    CTriClassFactory* factory_ = new CTriClassFactory;
};

TEST_F(FactoryTest, QueriesGiveTheFactoryTheContainerOrNothing) {
    struct Row {
        const char* what;
        GUID iid;
        HRESULT result;
        conIUnknown* expected;
    };
    conIUnknown* container = TriConnectionPointContainer();
    const Row rows[] = {
        {"conIUnknown", IID_conIUnknown, S_OK, factory_},
        {"conIClassFactory", IID_conIClassFactory, S_OK, factory_},
        {"event container", IID_conIConnectionPointContainer, S_OK, container},
        {"IMeetingApi", IID_IMeetingApi, S_OK, MeetingApiObject()},
        {"unknown", kNobodysInterface, E_NOINTERFACE, nullptr},
        {"point (made only by a container)", IID_conIConnectionPoint, E_NOINTERFACE, nullptr},
    };
    for (const Row& row : rows) {
        void* out = factory_;
        EXPECT_EQ(row.result, factory_->QueryInterface(row.iid, &out)) << row.what;
        EXPECT_EQ(static_cast<void*>(row.expected), out) << row.what;
        if (out)
            static_cast<conIUnknown*>(out)->Release();
    }
    void* out = nullptr;
    EXPECT_EQ(S_OK, factory_->CreateInstance(nullptr, IID_conIConnectionPointContainer, &out));
    EXPECT_EQ(static_cast<void*>(container), out);
    container->Release();
    EXPECT_EQ(E_POINTER, factory_->CreateInstance(nullptr, IID_conIUnknown, nullptr));
    EXPECT_EQ(S_OK, factory_->LockServer(1));
}

TEST_F(FactoryTest, QueriesByNameRefuseEmptyNamesAndFindNoClass) {
    struct Row {
        const wchar_t* name1;
        const wchar_t* name2;
        HRESULT result;
    };
    const Row rows[] = {
        {L"", L"Api", E_INVALIDARG},
        {L"Meeting", L"", E_INVALIDARG},
        {nullptr, L"Api", E_INVALIDARG},
        {L"Meeting", L"Api", E_NOINTERFACE},
    };
    for (const Row& row : rows) {
        void* out = factory_;
        EXPECT_EQ(row.result, factory_->QueryInterfaceByName(row.name1, row.name2, &out));
        EXPECT_EQ(nullptr, out);
    }
}

TEST_F(FactoryTest, TheFirstOuterObjectIsKeptAndAskedForWhatTheFactoryLacks) {
    QueryTarget outer, later;
    outer.answer = S_OK;
    void* out = nullptr;
    ASSERT_EQ(S_OK, factory_->CreateInstance(&outer, IID_conIClassFactory, &out));
    static_cast<conIUnknown*>(out)->Release();
    EXPECT_EQ(1, outer.refs);
    EXPECT_EQ(0, outer.queries) << "what the factory makes itself is not passed on";

    ASSERT_EQ(S_OK, factory_->CreateInstance(&later, kNobodysInterface, &out));
    EXPECT_EQ(0, later.refs) << "only the first outer object is kept";
    EXPECT_EQ(static_cast<conIUnknown*>(&outer), out);
    EXPECT_EQ(1, outer.queries);

    EXPECT_EQ(E_INVALIDARG, factory_->QueryInterfaceByName(L"Meeting", L"Api", &out));
    EXPECT_EQ(1, outer.byName);

    factory_->AddRef();
    EXPECT_EQ(1u, factory_->Release());
    releaseFactory();
    EXPECT_EQ(0, outer.refs) << "the factory's reference goes with it";
}

TEST_F(FactoryTest, AnOuterObjectThatAsksTheFactoryBackIsAnsweredOnce) {
    // The library's own objects send unknown queries to their factory; as
    // the factory's outer object they would send them round for ever.
    bool destroyed = false;
    auto* probe = new Probe(&destroyed);
    probe->AddRef();
    probe->factory = factory_;
    void* out = probe;
    EXPECT_EQ(E_NOINTERFACE, factory_->CreateInstance(probe, kNobodysInterface, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_NOINTERFACE, probe->QueryInterfaceByName(L"Meeting", L"Api", &out));
    EXPECT_EQ(nullptr, out);
    releaseFactory();
    EXPECT_EQ(0u, probe->Release());
    EXPECT_TRUE(destroyed);
}

// --- The library's objects --------------------------------------------------

// The objects finding each other is the host test's; here, what the
// library's objects leave unanswered.
TEST(Singletons, AreMadeOnceAndAnswerNoStrangerQueries) {
    CTriClassFactory* factory = TriClassFactory();
    CTriConnectionPointContainer* container = TriConnectionPointContainer();
    EXPECT_EQ(factory, TriClassFactory());
    EXPECT_EQ(container, TriConnectionPointContainer());

    void* out = container;
    EXPECT_EQ(E_NOINTERFACE, container->QueryInterface(kNobodysInterface, &out));
    EXPECT_EQ(nullptr, out);
    out = container;
    EXPECT_EQ(E_NOINTERFACE, container->QueryInterfaceByName(L"Meeting", L"Api", &out));
    EXPECT_EQ(nullptr, out);
}

} // namespace
