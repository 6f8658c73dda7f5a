/*
 * Reports calls on dead method proxies, through the proxy's own function or a shared default in an
 * atomic slot, and runs destruction callbacks.
 */
#include "zelvar/base/weakref.h"

namespace zelvar {

namespace {
void print_dead_reference(const MethodProxyBase&, const std::string& text) { print_error(text); }

std::atomic<std::shared_ptr<const MethodProxyBase::PrintFunc>>& default_print_slot() {
    static std::atomic<std::shared_ptr<const MethodProxyBase::PrintFunc>> slot{
        std::make_shared<const MethodProxyBase::PrintFunc>(&print_dead_reference)};
    return slot;
}
} // namespace

void MethodProxyBase::set_default_print_func(PrintFunc f) {
    default_print_slot().store(std::make_shared<const PrintFunc>(std::move(f)));
}

MethodProxyBase::PrintFunc MethodProxyBase::default_print_func() {
    // The loaded pointer keeps the function alive during the copy, even if another thread replaces
    // the default.
    auto f = default_print_slot().load();
    return f ? *f : PrintFunc();
}

void MethodProxyBase::report_dead() const {
    // An own function that is set but empty silences this proxy instead of falling back to the
    // default.
    PrintFunc f = own_print_ ? *own_print_ : default_print_func();
    if (f)
        f(*this, "MethodProxy for '" + qualname_ +
                     "' called on a dead reference. Referent was: " + referent_ + ")");
}

Finalizable::~Finalizable() {
    for (auto& f : finalizers_) {
        // Caught per callback, so later ones still run and nothing escapes the destructor, which
        // would terminate the program.
        try {
            f();
        } catch (...) {
            print_stderr("Exception in finalizer:", describe_current_exception());
        }
    }
}

} // namespace zelvar
