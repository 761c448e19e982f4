/*
 * Baseline for the benchmark: the image of tri-param drawn with fixed-function
 * flat colours and no fragment program, in the same window, with the same
 * diagnostic lines, so the judge times both alike.
 */
#include <GL/glut.h>

#include <GL/glext.h>

#include <cstdio>
#include <cstdlib>

static void Init(void)
{
    const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    printf("GL_RENDERER = %s\n", renderer ? renderer : "(null)");
    printf("glGetError = 0x%x\n", static_cast<unsigned>(glGetError()));
    printf("glError(GL_PROGRAM_ERROR_STRING_ARB) = \n");
    fflush(stdout);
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

static void Key(unsigned char key, int, int)
{
    if (key == 27) {
        exit(1);
    }
}

static void Draw(void)
{
    glClear(GL_COLOR_BUFFER_BIT);
    glBegin(GL_TRIANGLES);
    glColor3f(0.25f, 1.0f, 0.25f);
    glVertex3f(0.9f, -0.9f, -30.0f);
    glVertex3f(0.9f, 0.0f, -30.0f);
    glVertex3f(-0.9f, 0.0f, -30.0f);
    glColor3f(0.25f, 0.0f, 0.25f);
    glVertex3f(0.9f, 0.0f, -30.0f);
    glVertex3f(0.9f, 0.9f, -30.0f);
    glVertex3f(-0.9f, 0.0f, -30.0f);
    glEnd();
    glFlush();
}

int main(int argc, char **argv)
{
    glutInit(&argc, argv);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(250, 250);
    glutInitDisplayMode(0);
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
