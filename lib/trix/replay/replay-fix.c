/*
 * Preloaded into glretrace by the judge's replay of a trace.
 *
 * glretrace makes its window at 32x32 and binds the context to it before it
 * knows the recorded size, then resizes it. The software renderers
 * (llvmpipe, softpipe) keep the buffers of that first size for a context
 * that stays bound: a single-buffered trace then replays into 32x32 and
 * reads back garbage (softpipe crashes in its read of the window). Binding
 * the context again once the window has its new size makes them take it.
 *
 * It also says which renderer the replay ran on, once, on stderr, for the
 * judge's report: "tri-replay: GL_RENDERER = ...".
 */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static void rebind(const XEvent *ev)
{
    static int told;
    if (ev->type != ConfigureNotify && ev->type != MapNotify) {
        return;
    }
    GLXContext ctx = glXGetCurrentContext();
    if (!ctx) {
        return;
    }
    Display *dpy = glXGetCurrentDisplay();
    GLXDrawable draw = glXGetCurrentDrawable(), read = glXGetCurrentReadDrawable();
    glXMakeContextCurrent(dpy, None, None, NULL);
    glXMakeContextCurrent(dpy, draw, read, ctx);
    if (!told) {
        const GLubyte *renderer = glGetString(GL_RENDERER);
        fprintf(stderr, "tri-replay: GL_RENDERER = %s\n", renderer ? (const char *)renderer : "");
        told = 1;
    }
}

static void *next(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        abort();
    }
    return p;
}

/* glretrace waits for its window's ConfigureNotify and MapNotify with these. */
int XWindowEvent(Display *dpy, Window w, long mask, XEvent *ev)
{
    static int (*real)(Display *, Window, long, XEvent *);
    if (!real) {
        *(void **)&real = next("XWindowEvent");
    }
    int r = real(dpy, w, mask, ev);
    rebind(ev);
    return r;
}

Bool XCheckWindowEvent(Display *dpy, Window w, long mask, XEvent *ev)
{
    static Bool (*real)(Display *, Window, long, XEvent *);
    if (!real) {
        *(void **)&real = next("XCheckWindowEvent");
    }
    Bool r = real(dpy, w, mask, ev);
    if (r) {
        rebind(ev);
    }
    return r;
}
