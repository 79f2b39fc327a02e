// The websocket handshake, for both stream types.
#include "platform/http/websocket.h"

namespace platform::http::internal {

template base::Result<std::shared_ptr<WebSocket>> WsConn<Socket>::Accept(std::string_view, std::string_view,
                                                                         const httpmsg::Headers&,
                                                                         const httpmsg::Headers&);
template base::Result<std::shared_ptr<WebSocket>> WsConn<TlsStream>::Accept(std::string_view, std::string_view,
                                                                            const httpmsg::Headers&,
                                                                            const httpmsg::Headers&);

}  // namespace platform::http::internal
