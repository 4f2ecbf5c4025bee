#pragma once
// The framebuffer of the off-screen GL view: one RGBA8 colour renderbuffer of the stored size in
// the processing device's context. The picture stays off screen (there is no layer to show it
// on here) and is read back from the framebuffer.

#include <GLES3/gl3.h>

#include "Platform/CoreGraphics/CGGeometry.h"

class TRVMPOffScreenRender {
public:
    // Makes the framebuffer when the size is not empty.
    explicit TRVMPOffScreenRender(CGSize size);
    ~TRVMPOffScreenRender();
    TRVMPOffScreenRender(const TRVMPOffScreenRender&) = delete;
    TRVMPOffScreenRender& operator=(const TRVMPOffScreenRender&) = delete;

    // Binds the framebuffer (made first when missing), sets the viewport to the size and clears
    // it to opaque black.
    void useFBO();
    // Binds the colour renderbuffer: the picture is complete for a read-back.
    void presentRender();
    void createFBO();
    void freeFBO();

    CGSize size() const { return size_; }
    // Stores only: the framebuffer keeps its storage, the viewport follows.
    void setSize(CGSize size) { size_ = size; }
    GLuint framebuffer() const { return framebuffer_; }
    GLuint colorRenderbuffer() const { return colorRenderbuffer_; }

private:
    GLuint framebuffer_ = 0;
    GLuint colorRenderbuffer_ = 0;
    CGSize size_{};
};
