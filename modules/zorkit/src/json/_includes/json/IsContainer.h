/*
 * Marks which Qt and standard containers travel as JSON arrays, and gives generic code a way to
 * add elements to containers that offer insert but no push_back. Each specialisation matches a
 * container whatever its element type. A std::map counts too, with its key-value pairs as the
 * elements.
 */
#pragma once

#include <QList>
#include <QSet>
#include <QVector>

#include <iterator>
#include <list>
#include <map>
#include <set>
#include <type_traits>
#include <vector>

namespace json {

/// Containers that travel as JSON arrays.
template <typename T>
struct IsContainer : std::false_type
{
};
template <typename T>
struct IsContainer<QList<T>> : std::true_type
{
};
template <typename T>
struct IsContainer<QVector<T>> : std::true_type
{
};
template <typename T>
struct IsContainer<QSet<T>> : std::true_type
{
};
template <typename T, typename A>
struct IsContainer<std::vector<T, A>> : std::true_type
{
};
template <typename T, typename A>
struct IsContainer<std::list<T, A>> : std::true_type
{
};
template <typename T, typename C, typename A>
struct IsContainer<std::set<T, C, A>> : std::true_type
{
};
template <typename K, typename V, typename C, typename A>
struct IsContainer<std::map<K, V, C, A>> : std::true_type
{
};

template <typename T>
constexpr bool isContainer = IsContainer<T>::value;

/// Output iterator for Qt containers that have insert but no push_back (QSet).
template <typename C>
class QtInsertIterator
{
public:
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = void;
    using pointer = void;
    using reference = void;

    explicit QtInsertIterator(C& container)
        : mContainer(&container)
    {
    }

    // Assignment through the iterator inserts, while * and ++ return the iterator itself, so *it =
    // v and it++ = v both add v; a QSet keeps one copy of equal values.
    QtInsertIterator& operator=(const typename C::value_type& value)
    {
        mContainer->insert(value);
        return *this;
    }

    QtInsertIterator& operator=(typename C::value_type&& value)
    {
        mContainer->insert(std::move(value));
        return *this;
    }

    QtInsertIterator& operator*() { return *this; }
    QtInsertIterator& operator++() { return *this; }
    QtInsertIterator& operator++(int) { return *this; }

private:
    // A pointer rather than a reference, so the iterator can be copied and assigned; the container
    // must outlive it.
    C* mContainer;
};

} // namespace json
