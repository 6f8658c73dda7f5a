// Weak bound methods, destruction callbacks, weak containers, events, the counter and the value
// computed once.

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvar/base/threads.h"
#include "zelvar/base/weakref.h"

namespace weakref_test {

// Test object that has both a diagnostic name and destruction callbacks. Its public counters let a
// test see whether a call really reached the object.
class Window : public zelvar::PrintError, public zelvar::Finalizable {
  public:
    std::string diagnostic_name() const override { return "Window/1"; }
    std::string title() const { return "Main"; }
    int add(int a, int b) { return a + b + bias; }
    void touch() { ++touched; }
    void touch_by(int n) { touched += n; }
    int bias = 0;
    int touched = 0;
};

// A destructible object without a diagnostic name.
class Plain : public zelvar::Finalizable {};

} // namespace weakref_test

namespace {

using weakref_test::Plain;
using weakref_test::Window;

// Shared fixture for tests that depend on process-wide settings. The aliases MethodProxy and
// Finalize give it two suite names, so both groups get the same setup and cleanup.
class WeakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        verbose_ = zelvar::is_verbose;
        zelvar::is_verbose = true;
    }
    void TearDown() override {
        zelvar::is_verbose = verbose_;
        // The default print function is global, and one test installs a lambda that captures its
        // own local vector by reference. Without this reset, a later dead call would write through
        // a dangling reference. The replacement forwards to print_error, as no earlier function is
        // saved.
        zelvar::MethodProxyBase::set_default_print_func(
            [](const zelvar::MethodProxyBase&, const std::string& text) {
                zelvar::print_error(text);
            });
    }

  private:
    bool verbose_ = true;
};

// --- MethodProxy -----------------------------------------------------------------------------

using MethodProxy = WeakTest;

TEST_F(MethodProxy, CallsTheMethodWhileTheObjectLives) {
    auto w = std::make_shared<Window>();
    w->bias = 100;
    auto add = zelvar::weak_method(w, &Window::add, "Window.add");
    // A proxy can be built from a Weak handle as well as from a shared_ptr, and from a const
    // method as well as a non-const one.
    auto title = zelvar::weak_method(zelvar::Weak<Window>(w), &Window::title, "Window.title");
    auto touch = zelvar::weak_method(w, &Window::touch, "Window.touch");
    // The bias of 100 is read from the live object, so 100 + 1 + 2 gives 103. Methods with a
    // result return an optional, while the void method's proxy returns a value that tests true
    // when the call was made.
    EXPECT_EQ(add(1, 2), std::optional<int>(103));
    EXPECT_EQ(title(), std::optional<std::string>("Main"));
    EXPECT_TRUE(touch());
    EXPECT_EQ(w->touched, 1);
    EXPECT_TRUE(add.alive());
}

TEST_F(MethodProxy, DeadReferenceDoesNothingAndReportsTheText) {
    auto w = std::make_shared<Window>();
    auto add = zelvar::weak_method(w, &Window::add, "Window.add");
    auto touch = zelvar::weak_method(w, &Window::touch, "Window.touch");
    std::vector<std::string> reports;
    // Holds the address of the proxy that reported, which is compared with &add below, so add must
    // stay where it is.
    const zelvar::MethodProxyBase* reported_by = nullptr;
    add.set_print_func([&](const zelvar::MethodProxyBase& p, const std::string& text) {
        reported_by = &p;
        reports.push_back(text);
    });
    touch.set_print_func(nullptr); // silenced
    w.reset();

    EXPECT_EQ(add(1, 2), std::nullopt);
    EXPECT_FALSE(touch());
    EXPECT_FALSE(add.alive());
    // Two dead calls were made, but touch has a null print function, so only the one from add is
    // reported. The assertion is fatal because reports[0] is read next.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reported_by, &add);
    // The object is already gone when this text is produced, so its diagnostic name must have been
    // taken while it was still alive.
    EXPECT_EQ(reports[0],
              "MethodProxy for 'Window.add' called on a dead reference. Referent was: Window/1)");
}

TEST_F(MethodProxy, DefaultPrintFunctionIsADiagnosticAndCanBeReplacedForAll) {
    auto w = std::make_shared<Window>();
    auto title = zelvar::weak_method(w, &Window::title, "Window.title");
    w.reset();

    testing::internal::CaptureStderr();
    title();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("MethodProxy for 'Window.title' called on a dead reference. Referent was: "
                       "Window/1)"),
              std::string::npos)
        << out;

    std::vector<std::string> global;
    zelvar::MethodProxyBase::set_default_print_func(
        [&](const zelvar::MethodProxyBase& p, const std::string&) {
            global.push_back(p.qualified_name());
        });
    // The proxy was created before the default was replaced, yet it uses the new one, so the
    // default is looked up at call time and not stored at construction.
    title();
    std::vector<std::string> own;
    title.set_print_func(
        [&](const zelvar::MethodProxyBase&, const std::string& t) { own.push_back(t); });
    title();
    // The proxy's own function replaces the default instead of adding to it: the last call reaches
    // own, and global keeps its single entry.
    EXPECT_EQ(global, (std::vector<std::string>{"Window.title"}));
    EXPECT_EQ(own.size(), 1u);
}

TEST_F(MethodProxy, ObjectsWithoutDiagnosticNameAreNamedByClass) {
    struct Thing {
        int get() const { return 7; }
    };
    auto t = std::make_shared<Thing>();
    auto get = zelvar::weak_method(t, &Thing::get, "Thing.get");
    EXPECT_EQ(get(), std::optional<int>(7));
    // Only a substring is checked, because the text form of a function-local class may also
    // include the enclosing function.
    EXPECT_NE(get.referent_text().find("Thing"), std::string::npos) << get.referent_text();
}

// --- Finalisers ------------------------------------------------------------------------------

using Finalize = WeakTest;

TEST_F(Finalize, CallbacksRunOnceWhenTheObjectIsDestroyedAndAreNotCopied) {
    int calls = 0;
    {
        auto p = std::make_unique<Plain>();
        zelvar::finalize(*p, [&] { ++calls; });
        Plain copy(*p);
        (void)copy;
        EXPECT_EQ(calls, 0);
        p.reset();
        EXPECT_EQ(calls, 1);
    }
    // The copy dies at the closing brace above. Had it taken the callback along, the count would
    // now be 2.
    EXPECT_EQ(calls, 1) << "the copy has no callbacks";
}

TEST_F(Finalize, FinalizationPrintErrorWritesTheDiagnostic) {
    struct Case {
        std::function<void()> scenario;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[] {
             Window w;
             zelvar::finalization_print_error(w);
         },
         "[Window/1] finalized"},
        {[] {
             // The expected text holds the qualified class name, so Plain lives in a named
             // namespace. Moving or renaming it changes this output.
             Plain p;
             zelvar::finalization_print_error(p);
         },
         "[weakref_test::Plain] finalized"},
        {[] {
             Window w;
             zelvar::finalization_print_error(w, "window gone");
         },
         "window gone"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Each scenario's object is destroyed when the lambda returns, so the diagnostic is
        // written while stderr is still being captured.
        c.scenario();
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
}

// --- Weak containers -------------------------------------------------------------------------

TEST(WeakContainers, SetForgetsDestroyedMembers) {
    zelvar::weak::Set<Window> set;
    auto a = std::make_shared<Window>();
    auto b = std::make_shared<Window>();
    set.add(a);
    set.add(b);
    // Adding the same object again has no effect, so the size stays 2.
    set.add(a);
    EXPECT_EQ(set.size(), 2u);
    b.reset();
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains(a));
    ASSERT_EQ(set.items().size(), 1u);
    EXPECT_EQ(set.items()[0], a);
    set.discard(a);
    EXPECT_TRUE(set.empty());
}

TEST(WeakContainers, ValueDictionaryDropsEntriesWhoseValueIsGone) {
    zelvar::weak::ValueDictionary<std::string, Window> d;
    auto a = std::make_shared<Window>();
    auto b = std::make_shared<Window>();
    d.set("a", a);
    d.set("b", b);
    EXPECT_EQ(d.get("a"), a);
    b.reset();
    // A null result stands for a destroyed value as well as for a key that was never set, as the
    // last check of this test shows.
    EXPECT_EQ(d.get("b"), nullptr);
    EXPECT_FALSE(d.contains("b"));
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.items().size(), 1u);
    EXPECT_EQ(d.get("missing"), nullptr);
}

TEST(WeakContainers, KeyDictionaryDropsEntriesWhoseKeyIsGone) {
    zelvar::weak::KeyDictionary<Window, std::string> d;
    auto a = std::make_shared<Window>();
    auto b = std::make_shared<Window>();
    d.set(a, "first");
    d.set(b, "second");
    // Setting an existing key replaces its value: a now maps to "again" and the size stays 2.
    d.set(a, "again");
    EXPECT_EQ(d.get(a), std::optional<std::string>("again"));
    EXPECT_EQ(d.size(), 2u);
    b.reset();
    EXPECT_EQ(d.size(), 1u);
    auto items = d.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, a);
    // Keys match by object identity. This new Window has the same field values as a, but it is
    // another object and finds nothing.
    EXPECT_EQ(d.get(std::make_shared<Window>()), std::nullopt);
}

// --- Event -----------------------------------------------------------------------------------

TEST(Event, CallsEntriesInOrderWithTheArguments) {
    zelvar::Event<int, const std::string&> ev;
    std::vector<std::string> calls;
    ev.append([&](int n, const std::string& s) { calls.push_back("b" + std::to_string(n) + s); });
    ev.insert(0,
              [&](int n, const std::string& s) { calls.push_back("a" + std::to_string(n) + s); });
    ev(1, "x");
    EXPECT_EQ(calls, (std::vector<std::string>{"a1x", "b1x"}));
}

TEST(Event, ThrowingEntryPropagatesAndStopsTheRest) {
    zelvar::Event<> ev;
    std::vector<char> calls;
    ev.append([&] { calls.push_back('a'); });
    ev.append([&] { throw zelvar::ValueError("entry failed"); });
    ev.append([&] { calls.push_back('c'); });
    EXPECT_THROW(ev(), zelvar::ValueError);
    EXPECT_EQ(calls, (std::vector<char>{'a'}));
    // The failing entry is not removed, so all three entries remain for the next call.
    EXPECT_EQ(ev.size(), 3u);
}

TEST(Event, WeakEntryOfADestroyedObjectIsDroppedOnTheNextCall) {
    zelvar::Event<int> ev;
    int strong_calls = 0;
    ev.append([&](int) { ++strong_calls; }, "counter");
    auto w = std::make_shared<Window>();
    ev.append_weak(w, &Window::touch_by, "Window.touch_by");
    ev(5);
    EXPECT_EQ(w->touched, 5);
    EXPECT_EQ(ev.to_string(), "Event([counter, Window.touch_by])");

    w.reset();
    // Destroying the object does not shrink the event by itself. The dead entry still counts until
    // the next call drops it, which takes the size from 2 to 1.
    EXPECT_EQ(ev.size(), 2u);
    ev(1);
    EXPECT_EQ(ev.size(), 1u);
    EXPECT_EQ(strong_calls, 2);
    EXPECT_EQ(ev.to_string(), "Event([counter])");
}

TEST(Event, ChangesDuringACallTakeEffectOnTheNextCall) {
    zelvar::Event<> ev;
    std::vector<std::string> calls;
    // Declared before the first entry because that lambda captures it by reference. It receives
    // the real id only when the second entry is appended, which must happen before the event is
    // called.
    zelvar::Event<>::Id last = 0;
    bool changed = false;
    ev.append([&] {
        calls.push_back("first");
        // Without this flag the second call would remove and append again, leaving one more entry
        // behind each time.
        if (!changed) {
            changed = true;
            ev.remove(last);
            ev.append([&] { calls.push_back("added"); });
        }
    });
    last = ev.append([&] { calls.push_back("removed"); });
    ev();
    // The running call works on the entries it started with, so the removed one still runs and the
    // added one waits for the next call.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "removed"}));
    calls.clear();
    ev();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(Event, TextFormOfAnEmptyEvent) {
    zelvar::Event<> ev;
    EXPECT_EQ(ev.to_string(), "Event([])");
}

// --- Monotonic and cachedproperty ------------------------------------------------------------

TEST(Monotonic, CountsFromZeroWithoutRepeatsAcrossThreads) {
    zelvar::Monotonic counter;
    EXPECT_EQ(counter(), 0u);
    EXPECT_EQ(counter(), 1u);
    constexpr int threads = 4, per_thread = 1000;
    // The outer vector gets its full size before the threads start, and each worker appends only
    // to its own inner vector, so no lock is needed.
    std::vector<std::vector<uint64_t>> got(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.push_back(zelvar::start_thread("counter", [&, i] {
            for (int k = 0; k < per_thread; ++k)
                got[i].push_back(counter());
        }));
    for (auto& t : workers)
        t.join();
    // A set drops duplicates, so reaching 4 * 1000 = 4000 elements proves that no number was
    // handed out twice. The values 0 and 1 were taken above, so the workers get 2 to 4001, and
    // with 4000 distinct values that leaves no gaps.
    std::set<uint64_t> all;
    for (const auto& v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(threads * per_thread));
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), uint64_t(threads * per_thread + 1));
}

TEST(CachedProperty, ComputesOnceUnderConcurrentReadsAndCopiesKeepTheValue) {
    zelvar::cachedproperty<std::string> prop;
    // Atomic so that the count stays correct even if several readers were to run compute at once,
    // which is the failure this test looks for.
    std::atomic<int> computed{0};
    auto compute = [&] {
        ++computed;
        return std::string("derived");
    };
    std::vector<std::thread> readers;
    // Sized up front, so each reader writes its own element and nothing is reallocated while the
    // threads run.
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i)
        readers.push_back(zelvar::start_thread("reader", [&, i] { seen[i] = prop.get(compute); }));
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(computed, 1);
    for (const auto& s : seen)
        EXPECT_EQ(s, "derived");

    zelvar::cachedproperty<std::string> copy(prop);
    // The copy already holds the value, so compute is passed in but not run, and the count stays
    // at 1.
    EXPECT_EQ(copy.get(compute), "derived");
    EXPECT_EQ(computed, 1);
}

} // namespace
