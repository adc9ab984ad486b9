// Told about every file a job puts into or takes out of its output folder, in the
// order it happens, on the job's thread. Names are relative to the output folder.
#pragma once

#include <string>

class StoreListener {
public:
    virtual ~StoreListener() = default;
    // `name` is whole under its final name: a segment once closed, a playlist after
    // each rewrite. A segment is always announced before the playlist that lists it.
    virtual void stored(const std::string& name) = 0;
    // `name` left the output (a segment that left the window): its file is removed now,
    // or after a grace for readers of the older playlist in the folder.
    virtual void removed(const std::string& name) = 0;
};

// Tells `inner` of the files of a subfolder of the output (a variant's), named from
// the output folder.
class SubfolderListener final : public StoreListener {
public:
    SubfolderListener(StoreListener* inner, std::string folder) : inner_(inner), prefix_(std::move(folder) + "/") {}
    void stored(const std::string& name) override { inner_->stored(prefix_ + name); }
    void removed(const std::string& name) override { inner_->removed(prefix_ + name); }

private:
    StoreListener* const inner_;
    const std::string prefix_;
};
