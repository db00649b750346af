#pragma once

// Holds a loopback port for a moment, as another program's outgoing connection may: Linux
// hands out ports from 32768 to 60999 as outgoing connections' local ports, 60703 and 60704
// among them, and while one lasts a listen on that port on 127.0.0.1 fails with "in use".
// A listener stands in for it here: it collides the same way, and unlike a plain client socket
// it can take a port that earlier connections of the same test left in TIME_WAIT.

#include <QTcpServer>

class PortHolder
{
public:
    explicit PortHolder(quint16 port) { m_holder.listen(QHostAddress::LocalHost, port); }

    [[nodiscard]] bool holding() const { return m_holder.isListening(); }

    void release()
    {
        m_holder.close();
        m_released = true;
    }
    [[nodiscard]] bool released() const { return m_released; }

private:
    QTcpServer m_holder;
    bool m_released = false;
};
