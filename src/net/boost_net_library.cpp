// Asio and Beast compiled once for the whole program: every other file that
// uses them includes only their declarations (BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION are set for everything that links
// quorvel_net), which keeps their compile time to one file.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
