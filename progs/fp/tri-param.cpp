/*
 * First Tri: does the renderer apply a change of an ARB fragment program's
 * local parameter between two primitives?
 *
 * A one-instruction fragment program copies program.local[32] into every
 * fragment. The parameter is set to light green before the lower triangle and
 * to dark purple before the upper one, so a correct renderer shows two flat
 * triangles of different colours on grey; one that misses the change shows
 * the same colour twice. The vertex colours never show, since the program
 * does not read them. The image is for a person to judge; nothing is read
 * back.
 */
#define GL_GLEXT_PROTOTYPES
#include <GL/glut.h>

#include <GL/glext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void Init(void)
{
    static const char *modulate2D = "!!ARBfp1.0\n"
                                    "MOV result.color, program.local[32]; \n"
                                    "END";
    GLuint modulateProg;

    if (!glutExtensionSupported("GL_ARB_fragment_program")) {
        puts("Error: GL_ARB_fragment_program not supported!");
        exit(1);
    }

    // A broken context may hand back no string; printf must never see null.
    const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    printf("GL_RENDERER = %s\n", renderer ? renderer : "(null)");

    glGenProgramsARB(1, &modulateProg);
    glBindProgramARB(GL_FRAGMENT_PROGRAM_ARB, modulateProg);
    glProgramStringARB(GL_FRAGMENT_PROGRAM_ARB, GL_PROGRAM_FORMAT_ASCII_ARB,
                       static_cast<GLsizei>(strlen(modulate2D)), modulate2D);

    printf("glGetError = 0x%x\n", static_cast<unsigned>(glGetError()));
    const char *message = reinterpret_cast<const char *>(glGetString(GL_PROGRAM_ERROR_STRING_ARB));
    printf("glError(GL_PROGRAM_ERROR_STRING_ARB) = %s\n", message ? message : "(null)");
    // Redirected output would otherwise sit in the buffer and die with a signal.
    fflush(stdout);

    glEnable(GL_FRAGMENT_PROGRAM_ARB);
    glClearColor(0.3f, 0.3f, 0.3f, 0.0f);
}

static void Reshape(int width, int height)
{
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1.0, 1.0, -1.0, 1.0, -0.5, 1000.0);
    glMatrixMode(GL_MODELVIEW);
}

static void Key(unsigned char key, int x, int y)
{
    (void)x;
    (void)y;
    if (key == 27) {
        exit(1);
    }
}

// The scene is stated once more, for what checks it, in lib/trix/include/trix/scene.hpp.
static void Draw(void)
{
    glClear(GL_COLOR_BUFFER_BIT);

    glProgramLocalParameter4fARB(GL_FRAGMENT_PROGRAM_ARB, 32, 0.25f, 1.0f, 0.25f, 1.0f);
    glBegin(GL_TRIANGLES);
    glColor3f(0, 0, 1);
    glVertex3f(0.9f, -0.9f, -30.0f);
    glColor3f(1, 0, 0);
    glVertex3f(0.9f, 0.0f, -30.0f);
    glColor3f(0, 1, 0);
    glVertex3f(-0.9f, 0.0f, -30.0f);
    glEnd();

    // The change under test: a renderer that misses it draws this one green too.
    glProgramLocalParameter4fARB(GL_FRAGMENT_PROGRAM_ARB, 32, 0.25f, 0.0f, 0.25f, 1.0f);
    glBegin(GL_TRIANGLES);
    glColor3f(0, 0, 1);
    glVertex3f(0.9f, 0.0f, -30.0f);
    glColor3f(1, 0, 0);
    glVertex3f(0.9f, 0.9f, -30.0f);
    glColor3f(0, 1, 0);
    glVertex3f(-0.9f, 0.0f, -30.0f);
    glEnd();

    glFlush();
}

int main(int argc, char **argv)
{
    GLenum type;

    glutInit(&argc, argv);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(250, 250);

    type = 0;
    glutInitDisplayMode(type);

    if (glutCreateWindow("First Tri") == 0) {
        exit(1);
    }

    Init();

    glutReshapeFunc(Reshape);
    glutKeyboardFunc(Key);
    glutDisplayFunc(Draw);
    glutMainLoop();
    return 0;
}
