// Boost.Asio's and Boost.Beast's own compiled parts, once for the program. Every unit of this
// folder builds with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so
// that each does not compile them again inline (a fifth of their cost).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
