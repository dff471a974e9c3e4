// Frees the reference cycles closures make through the variables they capture.
//
// A captured variable lives in a shared cell; a closure stored back into a variable it
// captures (`let f = 0; f = || f;`), or into an array or map held there, makes the cell own
// itself, and reference counting alone never frees it. A cell can only be written through a
// variable, so every cycle passes through a cell, and clearing the cells of a garbage cycle
// frees it.
//
// Which cells are garbage is found by trial deletion, as CPython's collector does: over the
// shared objects reachable from the candidate cells (cells, arrays, maps, function pointers),
// count the references that come from inside that graph; an object whose use count is larger
// is referenced from outside (a scope, a result the caller holds, another thread's value)
// and keeps alive everything reachable from it. The rest is only referenced by itself.
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rhai/detail.hpp"

namespace corvantis::rhai::detail {

namespace {

struct GraphNode {
  long use_count = 0;
  long internal = 0;
  std::vector<const void*> children;
  Value* cell = nullptr;  // set for cells
  bool alive = false;
};

class Graph {
 public:
  // Adds a candidate cell the caller holds one extra reference to.
  void add_held_cell(const std::shared_ptr<Value>& cell) {
    auto& n = node(cell.get(), cell.use_count() - 1);
    n.cell = cell.get();
  }

  // Finds the children of every node, adding the nodes they lead to.
  void expand() {
    while (!pending_.empty()) {
      const void* key = pending_.back();
      pending_.pop_back();
      GraphNode& n = nodes_.at(key);
      std::vector<const void*> children;
      if (n.cell) {
        edges_of(*n.cell, children);
      } else if (auto a = arrays_.find(key); a != arrays_.end()) {
        for (const auto& v : *a->second) edges_of(v, children);
      } else if (auto m = maps_.find(key); m != maps_.end()) {
        for (const auto& [k, v] : *m->second) edges_of(v, children);
      } else if (auto f = fns_.find(key); f != fns_.end()) {
        for (const auto& v : f->second->curry) edges_of(v, children);
        for (const auto& [name, cell] : f->second->captures) {
          if (!cell) continue;
          children.push_back(cell.get());
          if (!nodes_.contains(cell.get())) node(cell.get(), cell.use_count()).cell = cell.get();
        }
      }
      for (const void* c : children) ++nodes_.at(c).internal;
      nodes_.at(key).children = std::move(children);
    }
  }

  // The cells reachable only from inside the graph.
  std::vector<Value*> garbage_cells() {
    std::vector<const void*> stack;
    for (auto& [key, n] : nodes_)
      if (n.use_count > n.internal) {
        n.alive = true;
        stack.push_back(key);
      }
    while (!stack.empty()) {
      const GraphNode& n = nodes_.at(stack.back());
      stack.pop_back();
      for (const void* c : n.children) {
        GraphNode& child = nodes_.at(c);
        if (child.alive) continue;
        child.alive = true;
        stack.push_back(c);
      }
    }
    std::vector<Value*> out;
    for (auto& [key, n] : nodes_)
      if (!n.alive && n.cell) out.push_back(n.cell);
    return out;
  }

 private:
  GraphNode& node(const void* key, long use_count) {
    auto [it, added] = nodes_.try_emplace(key);
    if (added) {
      it->second.use_count = use_count;
      pending_.push_back(key);
    }
    return it->second;
  }

  // Records the shared object a value holds, if it can lead to a cell.
  void edges_of(const Value& v, std::vector<const void*>& children) {
    const auto& s = v.storage();
    if (const auto* a = std::get_if<std::shared_ptr<Array>>(&s)) {
      if (!nodes_.contains(a->get())) {
        node(a->get(), a->use_count());
        arrays_.emplace(a->get(), a->get());
      }
      children.push_back(a->get());
    } else if (const auto* m = std::get_if<std::shared_ptr<Map>>(&s)) {
      if (!nodes_.contains(m->get())) {
        node(m->get(), m->use_count());
        maps_.emplace(m->get(), m->get());
      }
      children.push_back(m->get());
    } else if (const auto* f = std::get_if<std::shared_ptr<const FnPtr>>(&s)) {
      if (!nodes_.contains(f->get())) {
        node(f->get(), f->use_count());
        fns_.emplace(f->get(), f->get());
      }
      children.push_back(f->get());
    }
  }

  std::unordered_map<const void*, GraphNode> nodes_;
  std::unordered_map<const void*, const Array*> arrays_;
  std::unordered_map<const void*, const Map*> maps_;
  std::unordered_map<const void*, const FnPtr*> fns_;
  std::vector<const void*> pending_;
};

}  // namespace

void collect_cell_cycles(std::vector<std::weak_ptr<Value>>& cells) {
  std::vector<std::shared_ptr<Value>> held;
  held.reserve(cells.size());
  for (const auto& w : cells)
    if (auto c = w.lock()) held.push_back(std::move(c));
  cells.clear();
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  if (held.empty()) return;

  Graph graph;
  for (const auto& c : held) graph.add_held_cell(c);
  graph.expand();
  // Moving the garbage out first leaves every cycle broken before anything is destroyed.
  std::vector<Value> trash;
  for (Value* cell : graph.garbage_cells()) trash.push_back(std::exchange(*cell, Value()));
  trash.clear();

  for (auto& c : held)
    if (c.use_count() > 1) cells.emplace_back(c);
}

}  // namespace corvantis::rhai::detail
