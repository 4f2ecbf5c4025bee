/*
 * Keeps a close-on-exec duplicate of the push socket behind the watch's own mutex. Every member
 * takes that lock, so a stop's shutdown or a statistics read never overlaps with watch() or
 * release() closing the duplicate.
 */
#include "LiveStreaming/src/RTMPSocketWatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

RTMPSocketWatch::~RTMPSocketWatch()
{
    release();
}

void RTMPSocketWatch::watch(int socketFd)
{
    const int fd = socketFd >= 0 ? fcntl(socketFd, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

void RTMPSocketWatch::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool RTMPSocketWatch::readSockInfo(MemVideoQosSockInfo* info) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 && info && Mem_VideoQosReadSockInfo(fd_, info);
}

void RTMPSocketWatch::interrupt() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutdown acts on the socket that both descriptors share, so the sender's blocked write
    // returns too.
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}
