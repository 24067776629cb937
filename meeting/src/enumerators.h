// The enumerators over connection points and over registrations. Each works
// on its own copy of the list it was made from.
#pragma once

#include <vector>

#include "unknown.h"

namespace mtgxml {

// Item traits: hold (when the copy is made), drop (when it goes) and give
// (when Next hands an item out).
template <class Interface, class Item, class Traits> class CEnumOver : public CUnknown<Interface> {
public:
    explicit CEnumOver(std::vector<Item> items) : items_(std::move(items)) {
        for (Item& item : items_)
            Traits::hold(item);
    }
    ~CEnumOver() override {
        for (Item& item : items_)
            Traits::drop(item);
    }

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
        if (!out)
            return E_POINTER;
        ULONG given = 0;
        while (given < count && position_ < items_.size())
            out[given++] = Traits::give(items_[position_++]);
        if (fetched)
            *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        size_t left = items_.size() - position_;
        position_ += count < left ? count : left;
        return position_ == items_.size() ? S_FALSE : S_OK;
    }

    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }

    // The clone starts from the first item.
    HRESULT Clone(Interface** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        auto* clone = new CEnumOver(items_);
        clone->QueryInterface(InterfaceId<Interface>(), reinterpret_cast<void**>(out));
        return S_OK;
    }

    conIClassFactory* GetClassFactory() override { return nullptr; }

    // Makes an enumerator over items and gives it through its query.
    static HRESULT Make(std::vector<Item> items, Interface** out) {
        auto* made = new CEnumOver(std::move(items));
        return made->QueryInterface(InterfaceId<Interface>(), reinterpret_cast<void**>(out));
    }

private:
    std::vector<Item> items_;
    size_t position_ = 0;
};

// Points are held while listed and handed out with a reference.
struct PointItems {
    static void hold(conIConnectionPoint* point) { point->AddRef(); }
    static void drop(conIConnectionPoint* point) { point->Release(); }
    static conIConnectionPoint* give(conIConnectionPoint* point) {
        point->AddRef();
        return point;
    }
};

// Registrations are plain pairs.
struct ConnectionItems {
    static void hold(conConnectData&) {}
    static void drop(conConnectData&) {}
    static conConnectData give(const conConnectData& connection) { return connection; }
};

using CEnumConnectionPoints = CEnumOver<conIEnumConnectionPoints, conIConnectionPoint*, PointItems>;
using CEnumConnections = CEnumOver<conIEnumConnections, conConnectData, ConnectionItems>;

} // namespace mtgxml
