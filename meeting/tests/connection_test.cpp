// Connection points: registrations and their delivery order, refused and
// removed sinks, the enumerators, and the library's event container.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "connection_points.h"
#include "sinks.h"

using namespace mtgxml;
using sinks::DeliveryLog;
using sinks::RecordingSink;

namespace {

constexpr GUID kOtherEvents = {0x0badf00d, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A container of the test's own, with the point for IMeetingApiEvents.
class PointTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, container_->FindConnectionPoint(IID_IMeetingApiEvents, &point_));
    }
    void TearDown() override {
        if (point_)
            point_->Release();
        container_->Release();
    }

    void fire(LONG callType = 4, const std::wstring& text = L"<answer/>") {
        container_->FireOnResponse(callType, &text);
    }

    CTriConnectionPointContainer* container_ = new CTriConnectionPointContainer;
    conIConnectionPoint* point_ = nullptr;
};

TEST_F(PointTest, SinksAreCalledInOrderValueThenRegistrationOrder) {
    struct Registration {
        bool plain; // Advise, else AdviseEx with the order
        ULONG order;
    };
    struct Row {
        const char* what;
        std::vector<Registration> registrations;
        std::vector<int> called;
    };
    const Row rows[] = {
        {"advise, order 1, order 9", {{true, 0}, {false, 1}, {false, 9}}, {1, 0, 2}},
        {"two advises", {{true, 0}, {true, 0}}, {0, 1}},
        {"order 5 is advise's own", {{false, 5}, {true, 0}, {false, 4}, {false, 5}}, {2, 0, 1, 3}},
    };
    for (const Row& row : rows) {
        auto* container = new CTriConnectionPointContainer;
        conIConnectionPoint* point = nullptr;
        ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_IMeetingApiEvents, &point));
        DeliveryLog log;
        std::deque<RecordingSink> sinks;
        std::vector<ULONG> cookies;
        for (const Registration& registration : row.registrations) {
            RecordingSink& sink = sinks.emplace_back(int(sinks.size()), &log);
            ULONG cookie = 0;
            ASSERT_EQ(S_OK, registration.plain
                                ? point->Advise(&sink, &cookie)
                                : point->AdviseEx(&sink, registration.order, &cookie));
            cookies.push_back(cookie);
        }
        std::wstring text = L"<answer/>";
        container->FireOnResponse(3, &text);
        EXPECT_EQ(row.called, log.sinkOrder()) << row.what;
        for (size_t i = 0; i < cookies.size(); ++i)
            EXPECT_EQ(ULONG(i + 1), cookies[i]) << row.what << ": cookies count from 1";
        for (const sinks::Delivery& delivery : log.all()) {
            EXPECT_EQ(3, delivery.callType);
            EXPECT_EQ(text, delivery.text);
        }
        point->Release();
        container->Release(); // releases the point and with it every sink
        for (const RecordingSink& sink : sinks)
            EXPECT_EQ(0, sink.refs()) << row.what;
    }
}

TEST_F(PointTest, ASinkWithoutTheEventInterfaceIsRefused) {
    RecordingSink refusing(0);
    refusing.refuses = true;
    ULONG cookie = 77;
    EXPECT_EQ(E_FAIL, point_->Advise(&refusing, &cookie));
    EXPECT_EQ(77u, cookie);
    EXPECT_EQ(0, refusing.refs());

    RecordingSink accepted(1);
    EXPECT_EQ(E_POINTER, point_->Advise(nullptr, &cookie));
    EXPECT_EQ(E_POINTER, point_->AdviseEx(&accepted, 1, nullptr));
    EXPECT_EQ(0, accepted.refs());
    ASSERT_EQ(S_OK, point_->Advise(&accepted, &cookie));
    EXPECT_EQ(1u, cookie) << "refused registrations use no cookie";
    fire();
    EXPECT_EQ(0, refusing.calls());
    EXPECT_EQ(1, accepted.calls());
    point_->Unadvise(cookie);
}

// A host object whose event interface is not at the address of the
// interface it registers with.
struct OtherFace : conIUnknown {
    virtual HRESULT Other() = 0;
};
class TwoFacedSink final : public OtherFace, public IMeetingApiEvents {
public:
    int responses = 0;
    int others = 0;
    LONG refs = 0;

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_IMeetingApiEvents) {
            *out = static_cast<IMeetingApiEvents*>(this);
        } else if (iid == IID_conIUnknown) {
            *out = static_cast<OtherFace*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ++refs;
        return S_OK;
    }
    HRESULT QueryInterfaceByName(const wchar_t*, const wchar_t*, void**) override {
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    HRESULT Other() override {
        ++others;
        return S_OK;
    }
    HRESULT OnResponse(LONG, const std::wstring*) override {
        ++responses;
        return S_OK;
    }
};

TEST_F(PointTest, TheSinksEventInterfaceIsCalledNotThePointerItRegisteredWith) {
    TwoFacedSink sink;
    ULONG cookie = 0;
    ASSERT_EQ(S_OK, point_->Advise(static_cast<OtherFace*>(&sink), &cookie));
    EXPECT_EQ(1, sink.refs);
    fire();
    EXPECT_EQ(1, sink.responses);
    EXPECT_EQ(0, sink.others);

    conIEnumConnections* connections = nullptr;
    ASSERT_EQ(S_OK, point_->EnumConnections(&connections));
    conConnectData data{};
    ASSERT_EQ(S_OK, connections->Next(1, &data, nullptr));
    EXPECT_EQ(static_cast<void*>(static_cast<IMeetingApiEvents*>(&sink)),
              static_cast<void*>(data.sink));
    connections->Release();
    point_->Unadvise(cookie);
    EXPECT_EQ(0, sink.refs);
}

TEST_F(PointTest, UnadviseReleasesTheSinkAndCookiesAreNeverReused) {
    DeliveryLog log;
    RecordingSink first(1, &log), second(2, &log);
    ULONG cookie1 = 0, cookie2 = 0, cookie3 = 0;
    ASSERT_EQ(S_OK, point_->Advise(&first, &cookie1));
    ASSERT_EQ(S_OK, point_->AdviseEx(&second, 5, &cookie2));
    EXPECT_EQ(1, first.refs());

    EXPECT_EQ(S_OK, point_->Unadvise(cookie1));
    EXPECT_EQ(0, first.refs());
    EXPECT_EQ(S_OK, point_->Unadvise(cookie1)) << "again";
    EXPECT_EQ(S_OK, point_->Unadvise(999)) << "a cookie never given";
    fire();
    EXPECT_EQ(std::vector<int>{2}, log.sinkOrder());

    ASSERT_EQ(S_OK, point_->Advise(&first, &cookie3));
    EXPECT_EQ(3u, cookie3);
    fire();
    EXPECT_EQ((std::vector<int>{2, 2, 1}), log.sinkOrder());
    point_->Unadvise(cookie2);
    point_->Unadvise(cookie3);
    EXPECT_EQ(0, first.refs());
    EXPECT_EQ(0, second.refs());
}

TEST_F(PointTest, NothingIsCalledWithoutRegistrationsForTheEventInterface) {
    // No point for IMeetingApiEvents at all: a sink on another interface's
    // point is not called.
    auto* container = new CTriConnectionPointContainer;
    conIConnectionPoint* other = nullptr;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_conIUnknown, &other));
    RecordingSink sink(0);
    ULONG cookie = 0;
    ASSERT_EQ(S_OK, other->Advise(&sink, &cookie));
    std::wstring text = L"x";
    container->FireOnResponse(1, &text);
    EXPECT_EQ(0, sink.calls());
    other->Unadvise(cookie);
    other->Release();
    container->Release();

    // A point without registrations.
    fire();
}

TEST_F(PointTest, PointsAreMadeOncePerInterfaceAndKnowTheirContainer) {
    conIConnectionPoint* again = nullptr;
    ASSERT_EQ(S_OK, container_->FindConnectionPoint(IID_IMeetingApiEvents, &again));
    EXPECT_EQ(point_, again);
    again->Release();

    GUID iid{};
    ASSERT_EQ(S_OK, point_->GetConnectionInterface(&iid));
    EXPECT_EQ(IID_IMeetingApiEvents, iid);
    conIConnectionPointContainer* container = nullptr;
    ASSERT_EQ(S_OK, point_->GetConnectionPointContainer(&container));
    EXPECT_EQ(static_cast<conIConnectionPointContainer*>(container_), container);
    container->Release();

    void* out = nullptr;
    ASSERT_EQ(S_OK, point_->QueryInterface(IID_conIConnectionPoint, &out));
    static_cast<conIUnknown*>(out)->Release();
    EXPECT_EQ(E_NOINTERFACE, point_->QueryInterface(IID_IMeetingApi, &out));

    EXPECT_EQ(E_POINTER, container_->FindConnectionPoint(kOtherEvents, nullptr));
    EXPECT_EQ(E_POINTER, container_->EnumConnectionPoints(nullptr));
    EXPECT_EQ(E_POINTER, point_->GetConnectionInterface(nullptr));
    EXPECT_EQ(E_POINTER, point_->GetConnectionPointContainer(nullptr));
    EXPECT_EQ(E_POINTER, point_->EnumConnections(nullptr));
}

// --- Enumerators --------------------------------------------------------------

TEST_F(PointTest, ConnectionEnumeratorGivesCopiesOfTheRegistrations) {
    RecordingSink first(1), second(2), third(3);
    ULONG cookie1 = 0, cookie2 = 0, cookie3 = 0;
    point_->Advise(&first, &cookie1);
    point_->AdviseEx(&second, 1, &cookie2);
    conIEnumConnections* connections = nullptr;
    ASSERT_EQ(S_OK, point_->EnumConnections(&connections));
    // Made after the enumerator: not in its copy.
    point_->Advise(&third, &cookie3);

    conConnectData data[3] = {};
    ULONG fetched = 99;
    EXPECT_EQ(S_FALSE, connections->Next(3, data, &fetched));
    EXPECT_EQ(2u, fetched);
    EXPECT_EQ(cookie1, data[0].cookie);
    EXPECT_EQ(static_cast<IMeetingApiEvents*>(&first), data[0].sink);
    EXPECT_EQ(cookie2, data[1].cookie);
    EXPECT_EQ(1, first.refs()) << "a connection is handed out without a reference";
    EXPECT_EQ(S_FALSE, connections->Next(1, data, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(E_POINTER, connections->Next(1, nullptr, &fetched));

    // A clone starts again from the first item.
    conIEnumConnections* clone = nullptr;
    ASSERT_EQ(S_OK, connections->Clone(&clone));
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(S_OK, clone->Next(1, data, nullptr));
    EXPECT_EQ(cookie1, data[0].cookie);
    EXPECT_EQ(E_POINTER, clone->Clone(nullptr));
    clone->Release();

    EXPECT_EQ(S_OK, connections->Reset());
    EXPECT_EQ(S_OK, connections->Skip(1));
    EXPECT_EQ(S_FALSE, connections->Skip(5));
    EXPECT_EQ(S_OK, connections->Reset());
    EXPECT_EQ(S_FALSE, connections->Skip(2)) << "ends exactly at the end";
    connections->Release();

    for (ULONG cookie : {cookie1, cookie2, cookie3})
        point_->Unadvise(cookie);
}

TEST_F(PointTest, PointEnumeratorHoldsThePointsInIdentifierOrder) {
    conIConnectionPoint* other = nullptr;
    ASSERT_EQ(S_OK, container_->FindConnectionPoint(kOtherEvents, &other));
    conIEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(S_OK, container_->EnumConnectionPoints(&points));

    conIConnectionPoint* listed[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, points->Next(3, listed, &fetched));
    ASSERT_EQ(2u, fetched);
    // Ordered by the identifiers' bytes as stored: 0d f0 ad 0b before e6 cd 0c 4f.
    EXPECT_EQ(other, listed[0]);
    EXPECT_EQ(point_, listed[1]);
    for (ULONG i = 0; i < fetched; ++i) {
        GUID iid{};
        listed[i]->GetConnectionInterface(&iid);
        EXPECT_EQ(i == 0 ? kOtherEvents : IID_IMeetingApiEvents, iid);
        listed[i]->Release(); // each came with a reference
    }
    other->Release();
    points->Release();
}

} // namespace
