#pragma once
// A console engine made on its first use. Every window builds its console, and binds its
// namespace into it, at start; most never run a line, so the scripting library is mapped and
// its state built only when one is run, listed or completed. What was given before (the
// printer, the JSON mode, the bindings in their order) is handed to the engine when it is made.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvar_gui/qt/core/console_engine.h"

namespace zelvar::qt::core {

class DeferredConsoleEngine : public ConsoleEngine {
  public:
    using Factory = std::function<std::unique_ptr<ConsoleEngine>()>;
    explicit DeferredConsoleEngine(Factory make) : make_(std::move(make)) {}

    RunResult run(const std::string& source) override { return engine().run(source); }
    bool is_function(const std::string& name) const override { return engine().is_function(name); }
    std::vector<std::string> names() const override { return engine().names(); }
    std::vector<std::string> members(const std::string& name) const override {
        return engine().members(name);
    }
    void set_print(PrintFunction print) override {
        if (engine_)
            engine_->set_print(std::move(print));
        else
            print_ = std::move(print);
    }
    void set_json(bool on) override {
        if (engine_)
            engine_->set_json(on);
        else
            json_ = on;
    }
    bool is_json() const override { return engine_ ? engine_->is_json() : json_; }
    void bind_function(const std::string& name, NativeFunction function,
                       bool keyword_table = false) override {
        if (engine_)
            engine_->bind_function(name, std::move(function), keyword_table);
        else
            pending_.push_back(
                [name, function = std::move(function), keyword_table](ConsoleEngine& e) {
                    e.bind_function(name, function, keyword_table);
                });
    }
    void bind_object(const std::string& name, std::vector<NativeMember> members) override {
        if (engine_)
            engine_->bind_object(name, std::move(members));
        else
            pending_.push_back([name, members = std::move(members)](ConsoleEngine& e) {
                e.bind_object(name, members);
            });
    }

    // Whether the engine has been made.
    bool started() const { return engine_ != nullptr; }

  private:
    ConsoleEngine& engine() const {
        if (!engine_) {
            std::unique_ptr<ConsoleEngine> made = make_();
            made->set_print(std::move(print_));
            made->set_json(json_);
            for (const auto& bind : pending_)
                bind(*made);
            pending_.clear();
            engine_ = std::move(made);
        }
        return *engine_;
    }

    Factory make_;
    mutable std::unique_ptr<ConsoleEngine> engine_;
    mutable PrintFunction print_;
    mutable bool json_ = false;
    mutable std::vector<std::function<void(ConsoleEngine&)>> pending_;
};

} // namespace zelvar::qt::core
