// What the WebView2 host holds of COM: references released on scope exit (the system's ComPtr),
// completion and event handlers whose Invoke forwards to a function, and the thread's apartment
// for as long as its owner lives. Windows only.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace dv::launcher {

template <class T>
using ComPtr = Microsoft::WRL::ComPtr<T>;

// A completion or event handler whose Invoke forwards to a function.
template <class Interface, const GUID& kIid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> function_;
};

// A new handler, held by the reference it is made with.
template <class SomeHandler, class Function>
ComPtr<SomeHandler> makeHandler(Function function) {
  ComPtr<SomeHandler> handler;
  handler.Attach(new SomeHandler(std::move(function)));
  return handler;
}

// This thread in a single-threaded apartment, left again when the owner goes if it was entered.
class ComApartment {
 public:
  ComApartment() = default;
  ~ComApartment() {
    if (entered_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // False when the thread is already in a multithreaded apartment, where the browser's objects
  // cannot live. Any other failure is left to the browser's creation, which fails if it matters.
  bool enter() {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    entered_ = SUCCEEDED(result);
    return result != RPC_E_CHANGED_MODE;
  }

 private:
  bool entered_ = false;
};

}  // namespace dv::launcher
