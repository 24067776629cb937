// A small in-process COM server for the activation tests: one class whose
// objects answer IDispatch and report the number of live objects.
#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>

namespace {

constexpr CLSID kClass = win32::com_detail::parseGuid("5B0E1C7A-3F44-4C2E-9D71-6A0B8E2F4C10");

std::atomic<LONG> g_objects{0};

class Thing final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                    public ATL::IDispatchWithoutTypeInfo<>,
                    public ATL::CComCoClass<Thing, &kClass> {
public:
    Thing() { ++g_objects; }
    ~Thing() { --g_objects; }

    BEGIN_COM_MAP(Thing)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // DISPID 1 answers the number of live objects.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if (id != 1 || !result)
            return DISP_E_MEMBERNOTFOUND;
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = g_objects;
        return S_OK;
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (rclsid != kClass)
        return CLASS_E_CLASSNOTAVAILABLE;
    return Thing::GetClassObject(riid, ppv);
}
