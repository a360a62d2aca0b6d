// Names of an enum's values, as a table beside the enum: one table per
// enum, read both ways by the same two helpers.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::engine {

template <class T>
using NameTable = std::pair<const char *, T>;

// The value called `name`, or std::invalid_argument "no WHAT is called NAME".
template <class T, std::size_t N>
T named(const NameTable<T> (&table)[N], const std::string &name, const char *what) {
    for (const auto &[n, value] : table)
        if (name == n) return value;
    throw std::invalid_argument(std::string("no ") + what + " is called " + name);
}

// Every name of a table, in its order.
template <class T, std::size_t N>
std::vector<std::string> names_of(const NameTable<T> (&table)[N]) {
    std::vector<std::string> out;
    for (const auto &entry : table) out.emplace_back(entry.first);
    return out;
}

}  // namespace tavrin::engine
