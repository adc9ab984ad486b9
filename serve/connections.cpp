#include "connections.h"

#include <algorithm>

#include "http_server.h"

namespace velomar::serve {

// Fair shares of the connections, decided before a front takes one: each address group
// may hold an equal share of the cap among the groups connected (at most
// kMaxPerAddress), so that many addresses each get less; and when the cap is reached, a
// newcomer holding fewer than the group holding the most takes one of that group's
// connections, one waiting for a request first (idle or trickling). So neither one
// address nor a thousand can keep another out.
bool Connections::admit(const sockaddr* address)
{
    const std::string group = address_group(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto own = by_address_.find(group);
    const unsigned held = own == by_address_.end() ? 0 : own->second.held();
    const size_t groups = by_address_.size() + (own == by_address_.end() ? 1 : 0);
    const unsigned share = unsigned(std::clamp<size_t>(cap_ / groups, 1, kMaxPerAddress));
    if (held >= share)
        return false;
    if (connections_.size() - evicted_ < cap_)
        return true;
    AddressShare* heaviest = nullptr;
    for (auto& [other, s] : by_address_)
        if (other != group && s.held() > held && (!heaviest || s.held() > heaviest->held()))
            heaviest = &s;
    if (!heaviest)
        return false;
    Connection* victim = nullptr;
    for (Connection* c : heaviest->connections) {
        if (c->evicted)
            continue;
        const int64_t waiting_until = c->deadline_ms.load(std::memory_order_relaxed);
        const int64_t best = victim ? victim->deadline_ms.load(std::memory_order_relaxed) : 0;
        if (!victim || (waiting_until != 0 && (best == 0 || waiting_until < best)))
            victim = c;
    }
    if (!victim)
        return false;
    // Its front sees end of stream and closes; the removal settles the counts.
    victim->evicted = true;
    ++heaviest->evicted;
    ++evicted_;
    shutdown(victim->fd, SHUT_RDWR);
    return true;
}

void Connections::add(Connection* c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(c);
    by_address_[c->group].connections.push_back(c);
}

void Connections::remove(Connection* c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connections_.erase(c))
        return;
    const auto it = by_address_.find(c->group);
    if (it == by_address_.end())
        return;
    auto& list = it->second.connections;
    if (const auto at = std::find(list.begin(), list.end(), c); at != list.end())
        list.erase(at);
    if (c->evicted) {
        --it->second.evicted;
        --evicted_;
    }
    if (list.empty())
        by_address_.erase(it);
}

void Connections::check_deadlines(int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection* c : connections_) {
        const int64_t deadline = c->deadline_ms.load(std::memory_order_relaxed);
        // The front sees end of stream and closes; the descriptor stays its own until
        // the removal, which waits for this lock.
        if (deadline != 0 && now >= deadline)
            shutdown(c->fd, SHUT_RDWR);
    }
}

}  // namespace velomar::serve
