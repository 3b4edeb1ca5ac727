// Asio and Beast compiled once for the whole program: every other file that
// uses them includes only their declarations (BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION are set for everything that links
// quorvel_net), which keeps their compile time to one file.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// GCC 12 with the address sanitizer at -O2 takes Beast's `return boost::none`
// in basic_parser::content_length for a read of an uninitialised optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
